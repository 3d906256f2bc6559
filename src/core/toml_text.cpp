#include "core/toml_text.h"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <toml++/toml.h>
#include <utility>
#include <vector>

#include "core/nesting.h"

namespace parloom::core {
namespace {

using Line = std::size_t;  // 1-based, as the parser counts

std::string with_position(std::string_view description, Line line, std::size_t column) {
  std::ostringstream message;
  message << description << " (line " << line << ", column " << column << ")";
  return message.str();
}

// Where the string that opens at `at` ends: one past its closing quotes, or at the line feed that
// a one-line string must not run past (the parser refuses that), or at the end of the text. A
// multi-line string may end in up to two quotes of its own right before its closing three.
std::size_t past_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool basic = quote == '"';
  const std::string_view three = basic ? std::string_view("\"\"\"") : std::string_view("'''");
  const bool multi_line = text.substr(at, 3) == three;
  for (std::size_t i = at + (multi_line ? 3 : 1); i < text.size(); ++i) {
    if (basic && text[i] == '\\') {
      ++i;  // the escaped character, a quote perhaps
    } else if (multi_line && text.substr(i, 3) == three) {
      std::size_t end = i + 3;
      for (int extra = 0; extra < 2 && end < text.size() && text[end] == quote; ++extra) ++end;
      return end;
    } else if (!multi_line && text[i] == quote) {
      return i + 1;
    } else if (!multi_line && text[i] == '\n') {
      return i;
    }
  }
  return text.size();
}

// Where the document first nests deeper than `max_nesting_depth`, found before the parser sees
// it. The count may only be more than the parser goes down, never less: each part of a table
// header counts two levels (an array of tables and the table in it, as any part may be when an
// earlier header made it one), each dot of a key opens one more, and each array and inline table
// that a value opens is one. Strings and comments count nothing, nor do the dots of a value (a
// number, a date). Text that is no TOML is measured only as far as it looks like it; the parser
// refuses the rest.
std::optional<std::size_t> first_too_deep(std::string_view text) {
  struct Level {
    char kind;              // 's' the statement of a line, '[' an array, '{' an inline table
    std::size_t key_dots;   // of the key being read or whose value is being read, at this level
  };
  std::vector<Level> levels{{'s', 0}};
  std::size_t header_levels = 0;
  std::size_t key_dots = 0;  // over all levels
  bool in_key = true;
  bool line_start = true;
  const auto too_deep = [&] { return header_levels + key_dots + (levels.size() - 1) > max_nesting_depth; };
  const auto forget_key = [&] {
    key_dots -= levels.back().key_dots;
    levels.back().key_dots = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = past_string(text, i);
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n' && levels.size() == 1) {
      forget_key();
      in_key = true;
    }
    if (c == '\n') line_start = true;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (in_key && line_start && levels.size() == 1 && c == '[') {
      // A table header, "[a.b]" or "[[a.b]]": the table it opens is at most twice as deep as its
      // parts.
      header_levels = 2;
      for (++i; i < text.size() && text[i] != '\n' && text[i] != ']';) {
        if (text[i] == '"' || text[i] == '\'') {
          i = past_string(text, i);
          continue;
        }
        if (text[i] == '.' && (header_levels += 2) > max_nesting_depth) return i;
        ++i;
      }
      line_start = false;
      continue;
    }
    line_start = false;
    if (in_key) {
      if (c == '.') {
        ++levels.back().key_dots;
        ++key_dots;
        if (too_deep()) return i;
      } else if (c == '=') {
        in_key = false;
      } else if (c == '}' && levels.size() > 1) {
        forget_key();
        levels.pop_back();
        in_key = false;
      }
    } else if (c == '[' || c == '{') {
      levels.push_back({c, 0});
      if (too_deep()) return i;
      in_key = c == '{';
    } else if ((c == ']' || c == '}') && levels.size() > 1) {
      forget_key();
      levels.pop_back();
    } else if (c == ',' && levels.back().kind == '{') {
      forget_key();
      in_key = true;
    }
    ++i;
  }
  return std::nullopt;
}

// The line and the column of the byte at `at`, both from 1.
std::pair<Line, std::size_t> position_of(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line_feed = before.rfind('\n');
  return {static_cast<Line>(std::ranges::count(before, '\n')) + 1,
          line_feed == std::string_view::npos ? at + 1 : at - line_feed};
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  if (const auto at = first_too_deep(text)) {
    const auto [line, column] = position_of(text, *at);
    return std::unexpected(with_position(nested_too_deep_text(), line, column));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(with_position(error.description(), error.source().begin.line, error.source().begin.column));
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
