#include "core/plist_read.h"

#include <sys/resource.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <plist/plist.h>
#include <vector>

#include "core/files.h"
#include "core/nesting.h"
#include "core/process.h"
#include "core/time_limits.h"

namespace parloom::core::plist_read {
namespace {

// The measuring program's answers; `unread` (a document it could not take in), like any other end
// of it, is no answer.
enum Verdict : int { within = 0, no_property_list = 1, too_deep = 2, too_many = 3, unread = 4 };

// Enough for a list of `max_values` values as libplist holds them, and for the document beside it;
// and a stack for some thousands of levels of libplist's binary reader, far more than the bound
// lets through, so that a list much deeper ends the reading at once rather than at its time limit.
constexpr rlim_t measuring_memory = rlim_t{512} << 20;
constexpr rlim_t measuring_stack = rlim_t{1} << 20;

std::mutex program_mutex;
std::optional<std::filesystem::path> chosen_program;

std::optional<std::filesystem::path> program() {
  const std::lock_guard lock(program_mutex);
  return chosen_program;
}

std::string too_many_text() { return "holds more than " + std::to_string(max_values) + " values"; }
std::string unreadable_text() { return "unreadable: its reading ended without an answer"; }

using Iterator = std::unique_ptr<void, decltype(&std::free)>;

struct Level {
  plist_t node;
  bool dictionary;
  Iterator next;
};

// How far the values below `root` reach, walked without recursion: the first bound they pass.
Verdict extent(plist_t root) {
  std::uint64_t values = 0;
  std::vector<Level> path;
  const auto enter = [&](plist_t node) {
    const plist_type type = plist_get_node_type(node);
    if (type != PLIST_ARRAY && type != PLIST_DICT) return within;
    if (path.size() == max_nesting_depth) return too_deep;
    void* iterator = nullptr;
    if (type == PLIST_DICT) {
      plist_dict_new_iter(node, &iterator);
    } else {
      plist_array_new_iter(node, &iterator);
    }
    path.push_back({node, type == PLIST_DICT, Iterator(iterator, &std::free)});
    return within;
  };
  ++values;
  Verdict verdict = enter(root);
  while (verdict == within && !path.empty()) {
    Level& level = path.back();
    plist_t item = nullptr;
    if (level.dictionary) {
      plist_dict_next_item(level.node, level.next.get(), nullptr, &item);
      if (item != nullptr) ++values;  // its key
    } else {
      plist_array_next_item(level.node, level.next.get(), &item);
    }
    if (item == nullptr) {
      path.pop_back();
      continue;
    }
    if (++values > max_values) return too_many;
    verdict = enter(item);
  }
  return verdict;
}

// A list that makes libplist eat memory without end ends this process, not the machine, and a
// crash leaves no core file behind.
void limit_resources() {
  const rlimit memory{measuring_memory, measuring_memory};
  ::setrlimit(RLIMIT_AS, &memory);
  const rlimit stack{measuring_stack, measuring_stack};
  ::setrlimit(RLIMIT_STACK, &stack);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

// Whether the reading came near its memory bound: libplist answers no values when an allocation
// fails, which is then no answer about the list.
bool ran_out_of_memory() {
  rusage usage {};
  return ::getrusage(RUSAGE_SELF, &usage) == 0 && static_cast<rlim_t>(usage.ru_maxrss) * 1024 > measuring_memory / 2;
}

plist_t parsed(std::string_view document) {
  plist_t root = nullptr;
  plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
  return root;
}

}  // namespace

void PlistFree::operator()(void* node) const { plist_free(node); }

void use_program(std::filesystem::path program) {
  const std::lock_guard lock(program_mutex);
  chosen_program = std::move(program);
}

std::expected<Plist, std::string> read(std::string_view document) {
  if (document.empty()) return Plist(nullptr);
  const auto measuring = program();
  if (!measuring) return std::unexpected(unreadable_text());
  const auto measured = run({.argv = {measuring->string()}, .stderr_stream = Stream::null, .ends_with_parloom = true},
                            {.input = std::string(document), .time_limit = limits::short_run, .max_output = max_read_size});
  if (!measured || !measured->status.code || measured->timed_out || measured->output_cut) {
    return std::unexpected(unreadable_text());
  }
  switch (*measured->status.code) {
    case within:
      // What the measuring wrote, read back: the values it measured, whatever the list was.
      if (Plist values(parsed(measured->out)); values) return values;
      return std::unexpected(unreadable_text());
    case no_property_list:
      return Plist(nullptr);
    case too_deep:
      return std::unexpected(nested_too_deep_text());
    case too_many:
      return std::unexpected(too_many_text());
    default:
      return std::unexpected(unreadable_text());
  }
}

int measure(int in, int out) {
  limit_resources();
  const auto document = read_open_file(in);
  if (!document || document->size() > UINT32_MAX) return unread;
  const plist_t root = document->empty() ? nullptr : parsed(*document);
  if (root == nullptr) return ran_out_of_memory() ? unread : no_property_list;
  // Values beyond the bounds are left to the end of the process: freeing them would go down them.
  if (const Verdict verdict = extent(root); verdict != within) return verdict;
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  const bool written = bytes != nullptr && write_all(out, std::string_view(bytes, length));
  plist_to_bin_free(bytes);
  plist_free(root);
  return written ? within : unread;
}

}  // namespace parloom::core::plist_read
