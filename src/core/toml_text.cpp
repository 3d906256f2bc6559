#include "core/toml_text.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

namespace parloom::core {
namespace {

using Line = std::size_t;  // 1-based, as the parser counts

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << error.description() << " (line " << error.source().begin.line << ", column "
            << error.source().begin.column << ")";
    return std::unexpected(message.str());
  }
}

// Where each line begins, and one past the end as the last entry.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

std::string_view line_text(std::string_view text, const std::vector<std::size_t>& starts, Line line) {
  if (line == 0 || line >= starts.size()) return {};
  return text.substr(starts[line - 1], starts[line] - starts[line - 1]);
}

bool opens_header(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '[';
}

// A table of its own: one given by a header or by dotted keys, and each table of an array of
// tables; not an inline table, which is a value.
const toml::table* own_table(const toml::node& node) {
  const toml::table* table = node.as_table();
  return table && !table->is_inline() ? table : nullptr;
}

bool is_array_of_tables(const toml::node& node) {
  const toml::array* array = node.as_array();
  return array && !array->empty() && std::ranges::all_of(*array, [](const toml::node& n) { return own_table(n); });
}

// Calls `table_seen` for every table of its own below `table`, and `value_seen` for every other
// value that is not part of one of those tables' values.
template <class TableSeen, class ValueSeen>
void walk(const toml::table& table, TableSeen&& table_seen, ValueSeen&& value_seen) {
  for (const auto& [key, node] : table) {
    if (const toml::table* child = own_table(node)) {
      table_seen(*child);
      walk(*child, table_seen, value_seen);
      continue;
    }
    if (is_array_of_tables(node)) {
      for (const toml::node& element : *node.as_array()) {
        table_seen(*own_table(element));
        walk(*own_table(element), table_seen, value_seen);
      }
      continue;
    }
    value_seen(node);
  }
}

// The line a table's header stands on; none for a table given by dotted keys or by nothing but
// the headers of its sub-tables, whose position is not a header of its own.
std::optional<Line> header_line(const toml::table& table, std::string_view text, const std::vector<std::size_t>& starts) {
  const Line line = table.source().begin.line;
  if (!opens_header(line_text(text, starts, line))) return std::nullopt;
  return line;
}

// The last line of a table's own keys and values (those of its dotted-key sub-tables too, but
// not those under a header of their own): what follows it up to the next header (comments,
// blank lines) may be the user's words about the next table.
Line last_own_line(const toml::table& table, Line from, std::string_view text, const std::vector<std::size_t>& starts) {
  Line last = from;
  for (const auto& [key, node] : table) {
    if (const toml::table* child = own_table(node)) {
      if (!header_line(*child, text, starts)) last = std::max(last, last_own_line(*child, last, text, starts));
    } else if (!is_array_of_tables(node)) {
      last = std::max(last, Line{node.source().end.line});
    }
  }
  return last;
}

const toml::node* find(const toml::table& root, std::span<const std::string_view> path) {
  const toml::node* node = &root;
  for (const std::string_view key : path) {
    const toml::table* table = node->as_table();
    if (!table) return nullptr;
    node = table->get(key);
    if (!node) return nullptr;
  }
  return node;
}

// The document without the value at `path`, and without the tables that held nothing else and
// that `result` no longer has either (a header "[a.b]" alone makes "a" too).
toml::table without(toml::table document, std::span<const std::string_view> path, const toml::table& result) {
  std::vector<toml::table*> parents{&document};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) parents.push_back(parents.back()->get(path[i])->as_table());
  parents.back()->erase(path.back());
  for (std::size_t i = path.size() - 1; i > 0; --i) {
    if (!parents[i]->empty() || find(result, path.first(i))) break;
    parents[i - 1]->erase(path[i - 1]);
  }
  return document;
}

std::string formatted(const toml::table& table) {
  std::ostringstream out;
  out << toml::toml_formatter(table);
  return out.str();
}

}  // namespace

std::expected<void, std::string> check_toml_text(std::string_view text) {
  if (auto parsed = parse(text); !parsed) return std::unexpected(parsed.error());
  return {};
}

bool toml_has(std::string_view text, std::span<const std::string_view> path) {
  const auto parsed = parse(text);
  return parsed && find(*parsed, path);
}

std::expected<TomlCut, std::string> cut_toml_value(std::string& text, std::span<const std::string_view> path) {
  auto document = parse(text);
  if (!document) return std::unexpected(document.error());
  const toml::node* target = find(*document, path);
  if (!target || path.empty()) return TomlCut::absent;
  const auto starts = line_starts(text);

  // The lines that the value owns.
  std::set<Line> cut;
  const Line last_line = starts.size() - 1;
  const auto take_table = [&](const toml::table& table) {
    const auto line = header_line(table, text, starts);
    if (!line) return;
    const Line end = last_own_line(table, *line, text, starts);
    for (Line l = *line; l <= end; ++l) cut.insert(l);
  };
  const auto take_value = [&](const toml::node& node) {
    for (Line l = node.source().begin.line; l <= node.source().end.line; ++l) cut.insert(l);
  };
  if (const toml::table* table = own_table(*target)) {
    take_table(*table);
    walk(*table, take_table, take_value);
  } else {
    take_value(*target);
  }

  std::string result;
  for (Line l = 1; l <= last_line; ++l) {
    if (!cut.contains(l)) result += line_text(text, starts, l);
  }
  // The cut must have taken exactly the value: anything else of the user's stays or nothing is cut.
  const auto reread = parse(result);
  if (!reread || formatted(without(*document, path, *reread)) != formatted(*reread)) return TomlCut::not_separable;
  text = std::move(result);
  return TomlCut::cut;
}

}  // namespace parloom::core
