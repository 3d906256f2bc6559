// The command dispatcher between the pages and the backend: a fixed table of named commands,
// their arguments read in table order, and exactly one answer per request (a JSON value or an
// error text). Nothing that waits runs on the UI thread.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_handle.h"
#include "core/thread_pool.h"

namespace parloom {
struct SharedState;
}

namespace parloom::core::ipc {

using json = nlohmann::json;
// A command's answer: its result as JSON, or its error text. Answers keep their members in the
// order they were built, so a record goes out in its declaration order.
using Value = nlohmann::ordered_json;
using Answer = std::expected<Value, std::string>;

// A long list answered as the JSON texts of its elements, in answer order, so that it goes out
// to a page without being built as a value first. `hold` keeps the storage of the texts alive.
struct ListText {
  std::vector<std::string_view> elements;
  std::shared_ptr<const void> hold;
};
using TextAnswer = std::expected<ListText, std::string>;

// The error a page gets for an argument that is missing or of the wrong type.
struct ArgumentError {
  std::string text;
};

// The argument object of one request. Readers throw ArgumentError; handlers read their arguments
// in table order, so the first bad one is the one reported and later ones are never read.
class Args {
 public:
  Args(std::string_view command, const json& object) : command_(command), object_(object) {}

  template <class T>
  T required(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) throw missing(key);
    return read<T>(key, *value);
  }

  // A required argument read by its own decoder, whose error text becomes the argument error.
  template <class T, class Decode>
  T required_decoded(std::string_view key, Decode&& decode) const {
    const json* value = find(key);
    if (value == nullptr) throw missing(key);
    std::expected<T, std::string> decoded = decode(*value);
    if (!decoded) throw invalid(key, decoded.error());
    return std::move(*decoded);
  }

  // Absent when the key is missing or null.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return read<T>(key, *value);
  }

 private:
  const json* find(std::string_view key) const;
  ArgumentError missing(std::string_view key) const;
  ArgumentError invalid(std::string_view key, std::string_view reason) const;

  template <class T>
  T read(std::string_view key, const json& value) const;

  std::string_view command_;
  const json& object_;
};

// Records read with their own JSON conversion (from_json); the reader's message is the reason.
template <class T>
T Args::read(std::string_view key, const json& value) const {
  try {
    return value.get<T>();
  } catch (const json::exception& e) {
    throw invalid(key, e.what());
  }
}

template <>
std::string Args::read<std::string>(std::string_view key, const json& value) const;
template <>
bool Args::read<bool>(std::string_view key, const json& value) const;
template <>
std::uint32_t Args::read<std::uint32_t>(std::string_view key, const json& value) const;
template <>
std::uint64_t Args::read<std::uint64_t>(std::string_view key, const json& value) const;
template <>
std::int64_t Args::read<std::int64_t>(std::string_view key, const json& value) const;
template <>
std::vector<std::string> Args::read<std::vector<std::string>>(std::string_view key,
                                                              const json& value) const;
template <>
std::vector<std::uint8_t> Args::read<std::vector<std::uint8_t>>(std::string_view key,
                                                                const json& value) const;
template <>
json Args::read<json>(std::string_view key, const json& value) const;

// What a handler may reach besides its arguments: the application, and the shared-state records,
// which only the application layer opens; a subsystem's commands are handed their own records when
// the table is built.
struct Context {
  AppHandle& app;
  SharedState& state;
};

enum class Mode { sync, async };

// The part of a command that runs on the worker, prepared on the UI thread.
using Work = std::function<Answer()>;

struct Command {
  std::string_view name;
  Mode mode = Mode::sync;
  // A sync command that waits for a child process, a download or the network: it keeps its
  // single answer but is answered from a worker, so the UI thread never waits.
  bool waits = false;
  std::function<Answer(const Args&, Context&)> run;
  // Optional, for a long list: the same answer as `run` as element texts, used where the answer
  // goes out as text.
  std::function<TextAnswer(const Args&, Context&)> run_text;
  // Instead of `run`, for a command that waits but must be known the moment it arrives (a start
  // that a cancel right after it has to find): reads its arguments and registers itself on the
  // UI thread, and gives the work that then runs on a worker.
  std::function<Work(const Args&, Context&)> prepare = nullptr;
};

// An operation's value-or-error result as an answer; a result of nothing answers null.
template <class T>
Answer answer_from(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return Value(std::move(*result));
  }
}

// `work`'s result, or the error "{failure_prefix}{what}" when it throws: a command's work that
// itself failed answers with the command's own text instead of the dispatcher's.
template <class Work>
auto guarded(std::string_view failure_prefix, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failure_prefix) + e.what());
  }
}

// An answer as the JSON text a page receives. A long list comes in several slices, each the JSON
// text of a list of consecutive elements, so that a page reads it a slice at a time; the slices
// joined are the answer. Any other answer is one slice.
struct Reply {
  bool ok = true;
  std::vector<std::string> slices;
};

// Lists whose text is longer are cut into slices of about this size.
inline constexpr std::size_t reply_slice_bytes = 256 * 1024;

Reply encode_reply(const Answer& answer, std::size_t slice_bytes = reply_slice_bytes);
Reply encode_reply(const TextAnswer& answer, std::size_t slice_bytes = reply_slice_bytes);

// One request as the bridge delivers it, with exactly one of the two answer callbacks, called
// exactly once. `respond` gets the answer on the UI thread. `respond_text` gets it as text, built
// and handed over on the thread that ran the command (a worker, or the UI thread for a command
// that runs inline), so a long answer never becomes text on the UI thread.
struct Request {
  std::string name;
  std::string args_json;
  std::function<void(const Answer&)> respond;
  std::function<void(Reply)> respond_text = {};
};

class Dispatcher {
 public:
  Dispatcher(std::vector<Command> table, Context context, ThreadPool& pool);

  // Called on the UI thread. Answers an unknown name with "Command {name} not found" and returns
  // false; a known name is handled: a command that runs inline has answered on return, any other
  // has been handed to the pool.
  bool dispatch(Request request);

  const Command* find(std::string_view name) const;

  // The application handle the commands run against; the shell's page services use it too.
  AppHandle& app() const { return context_.app; }

 private:
  Answer execute(const Command& command, std::string_view args_json);
  Reply execute_reply(const Command& command, std::string_view args_json);
  // A command with `prepare`: registered here on the UI thread, its work then on a worker.
  void dispatch_prepared(const Command& command, Request request);

  std::vector<Command> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
  Context context_;
  ThreadPool& pool_;
};

std::string not_found_text(std::string_view name);

}  // namespace parloom::core::ipc
