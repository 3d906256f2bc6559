#include "core/ipc.h"

#include <limits>
#include <stdexcept>

#include "core/json_text.h"

namespace parloom::core::ipc {
namespace {

std::string type_reason(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string range_reason(const json& value, std::string_view expected) {
  return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// An integer of type T, or the reason why the value is not one.
template <class T>
std::expected<T, std::string> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(range_reason(value, integer_name<T>()));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    // A value built in memory may hold a non-negative number as signed; only its value counts.
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
        return static_cast<T>(v);
      }
      return std::unexpected(range_reason(value, integer_name<T>()));
    } else {
      return static_cast<T>(v);
    }
  }
  return std::unexpected(type_reason(value, integer_name<T>()));
}

}  // namespace

const json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

ArgumentError Args::missing(std::string_view key) const {
  return {"command " + std::string(command_) + " missing required key " + std::string(key)};
}

ArgumentError Args::invalid(std::string_view key, std::string_view reason) const {
  return {"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
          "`: " + std::string(reason)};
}

template <>
std::string Args::read<std::string>(std::string_view key, const json& value) const {
  if (!value.is_string()) throw invalid(key, type_reason(value, "a string"));
  return value.get<std::string>();
}

template <>
bool Args::read<bool>(std::string_view key, const json& value) const {
  if (!value.is_boolean()) throw invalid(key, type_reason(value, "a boolean"));
  return value.get<bool>();
}

template <>
std::uint32_t Args::read<std::uint32_t>(std::string_view key, const json& value) const {
  auto v = integer<std::uint32_t>(value);
  if (!v) throw invalid(key, v.error());
  return *v;
}

template <>
std::uint64_t Args::read<std::uint64_t>(std::string_view key, const json& value) const {
  auto v = integer<std::uint64_t>(value);
  if (!v) throw invalid(key, v.error());
  return *v;
}

template <>
std::int64_t Args::read<std::int64_t>(std::string_view key, const json& value) const {
  auto v = integer<std::int64_t>(value);
  if (!v) throw invalid(key, v.error());
  return *v;
}

template <>
std::vector<std::string> Args::read<std::vector<std::string>>(std::string_view key,
                                                              const json& value) const {
  if (!value.is_array()) throw invalid(key, type_reason(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) throw invalid(key, type_reason(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
std::vector<std::uint8_t> Args::read<std::vector<std::uint8_t>>(std::string_view key,
                                                                const json& value) const {
  if (!value.is_array()) throw invalid(key, type_reason(value, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto byte = integer<std::uint8_t>(item);
    if (!byte) throw invalid(key, byte.error());
    out.push_back(*byte);
  }
  return out;
}

template <>
json Args::read<json>(std::string_view, const json& value) const {
  return value;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(std::vector<Command> table, Context context, ThreadPool& pool)
    : table_(std::move(table)), context_(context), pool_(pool) {
  index_.reserve(table_.size());
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (!index_.emplace(table_[i].name, i).second) {
      throw std::logic_error("command listed twice: " + std::string(table_[i].name));
    }
  }
}

const Command* Dispatcher::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

namespace {

// Runs one of a command's runners on its arguments; argument errors and exceptions become the
// error text.
template <class Result, class Run>
Result run_guarded(const Command& command, std::string_view args_json, Run&& run) {
  // The pages always send an object; an empty text stands for one.
  json args = json::object();
  if (!args_json.empty()) {
    auto parsed = parse_json_text(args_json);
    if (!parsed) {
      return std::unexpected("invalid args for command `" + std::string(command.name) +
                             "`: " + parsed.error());
    }
    args = std::move(*parsed);
  }
  try {
    return run(Args(command.name, args));
  } catch (const ArgumentError& e) {
    return std::unexpected(e.text);
  } catch (const std::exception& e) {
    return std::unexpected("interner Fehler in " + std::string(command.name) + ": " + e.what());
  }
}

// Groups element texts into list slices of about `limit` bytes.
class SliceWriter {
 public:
  explicit SliceWriter(std::size_t limit) : limit_(limit) {}

  void add(std::string_view element) {
    if (current_.empty()) {
      current_.reserve(limit_ + element.size() + 2);
      current_.push_back('[');
    } else {
      current_.push_back(',');
    }
    current_.append(element);
    if (current_.size() >= limit_) close();
  }

  std::vector<std::string> finish() {
    if (current_.empty() && slices_.empty()) current_.push_back('[');
    if (!current_.empty()) close();
    return std::move(slices_);
  }

 private:
  void close() {
    current_.push_back(']');
    slices_.push_back(std::move(current_));
    current_.clear();
  }

  std::size_t limit_;
  std::string current_;
  std::vector<std::string> slices_;
};

Reply error_reply(const std::string& text) { return {false, {to_json_text(Value(text))}}; }

}  // namespace

Reply encode_reply(const Answer& answer, std::size_t slice_bytes) {
  if (!answer) return error_reply(answer.error());
  if (!answer->is_array()) return {true, {to_json_text(*answer)}};
  SliceWriter writer(slice_bytes);
  for (const auto& element : *answer) writer.add(to_json_text(element));
  return {true, writer.finish()};
}

Reply encode_reply(const TextAnswer& answer, std::size_t slice_bytes) {
  if (!answer) return error_reply(answer.error());
  SliceWriter writer(slice_bytes);
  for (const auto element : answer->elements) writer.add(element);
  return {true, writer.finish()};
}

Answer Dispatcher::execute(const Command& command, std::string_view args_json) {
  return run_guarded<Answer>(command, args_json,
                             [&](const Args& args) { return command.run(args, context_); });
}

Reply Dispatcher::execute_reply(const Command& command, std::string_view args_json) {
  if (!command.run_text) return encode_reply(execute(command, args_json));
  return encode_reply(run_guarded<TextAnswer>(
      command, args_json, [&](const Args& args) { return command.run_text(args, context_); }));
}

void Dispatcher::dispatch_prepared(const Command& command, Request request) {
  Work work;
  const Answer refused = run_guarded<Answer>(command, request.args_json, [&](const Args& args) -> Answer {
    work = command.prepare(args, context_);
    return nullptr;
  });
  const auto run_work = [&command, work = std::move(work)] {
    return run_guarded<Answer>(command, "", [&](const Args&) { return work(); });
  };
  if (request.respond_text) {
    if (!refused) {
      request.respond_text(encode_reply(refused));
      return;
    }
    pool_.submit([run_work = std::move(run_work), respond = std::move(request.respond_text)]() mutable {
      respond(encode_reply(run_work()));
    });
    return;
  }
  if (!refused) {
    request.respond(refused);
    return;
  }
  pool_.submit([this, run_work = std::move(run_work), respond = std::move(request.respond)]() mutable {
    Answer answer = run_work();
    context_.app.run_on_ui(
        [respond = std::move(respond), answer = std::move(answer)] { respond(answer); });
  });
}

bool Dispatcher::dispatch(Request request) {
  const Command* command = find(request.name);
  if (command == nullptr) {
    Answer missing = std::unexpected(not_found_text(request.name));
    if (request.respond_text) {
      request.respond_text(encode_reply(missing));
    } else {
      request.respond(missing);
    }
    return false;
  }
  if (command->prepare) {
    dispatch_prepared(*command, std::move(request));
    return true;
  }
  const bool inline_command = command->mode == Mode::sync && !command->waits;
  if (request.respond_text) {
    if (inline_command) {
      request.respond_text(execute_reply(*command, request.args_json));
      return true;
    }
    pool_.submit([this, command, args = std::move(request.args_json),
                  respond = std::move(request.respond_text)]() mutable {
      respond(execute_reply(*command, args));
    });
    return true;
  }
  if (inline_command) {
    request.respond(execute(*command, request.args_json));
    return true;
  }
  auto task = [this, command, args = std::move(request.args_json),
               respond = std::move(request.respond)]() mutable {
    auto answer = execute(*command, args);
    context_.app.run_on_ui(
        [respond = std::move(respond), answer = std::move(answer)] { respond(answer); });
  };
  // Refused only during shutdown: such a request ends with the process, like a running task.
  pool_.submit(std::move(task));
  return true;
}

}  // namespace parloom::core::ipc
