/*
 * Keeps dated items from a shared JSON file and rings for those that have fallen due. Reading goes
 * through load and decode, which take the file whole or not at all; changes go through update,
 * which rereads it under a process-wide lock and writes only when something matched. The reminder
 * check picks items from one read, notifies, then sets flags on a second, fresh read. An in-memory
 * set of ids already rung, with its own mutex, prevents repeats when that write fails.
 */
#include "schedules/followups.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/files.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::followups {
namespace {

using core::ipc::Answer;
using core::ipc::Args;
using core::ipc::Command;
using core::ipc::Context;
using core::ipc::Mode;

// The engine writes this file too, so the application's own read-change-write is kept short and
// serialised within the process: a reminder and a "done" never undo each other.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

// Must match the names decode_item reads and to_json writes. If "status" were missing here, it
// would land in extra too, and encode would write the old "open" over a new "done".
constexpr std::string_view item_keys[] = {"id", "slug", "title", "text", "due", "created", "status", "notified"};

bool is_item_key(std::string_view key) { return std::ranges::find(item_keys, key) != std::end(item_keys); }

// A text member: absent gives the default, any other type fails the whole store.
bool read_text(const ordered_json& object, std::string_view key, std::string& into) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

// An absent member keeps the struct's default, so an item with only an id is open and not
// notified. A present member of the wrong type, null included, rejects the item.
std::optional<Followup> decode_item(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  Followup item;
  if (const auto id = value.find("id"); id == value.end() || !id->is_string()) return std::nullopt;
  for (auto [key, member] : {std::pair{"id", &item.id}, {"slug", &item.slug}, {"title", &item.title},
                             {"text", &item.text}, {"due", &item.due}, {"created", &item.created},
                             {"status", &item.status}}) {
    if (!read_text(value, key, *member)) return std::nullopt;
  }
  if (const auto it = value.find("notified"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    item.notified = it->get<bool>();
  }
  for (const auto& [key, member] : value.items()) {
    if (!is_item_key(key)) item.extra[key] = member;
  }
  return item;
}

// Under the lock: the store as it is now, changed by `change`, written when `change` says so.
template <class Change>
std::expected<bool, std::string> update(Change&& change) {
  // Held from read to write, so two changes in this process cannot start from the same old store.
  // The mutex is not recursive: `change` must not call update.
  std::lock_guard lock(store_lock());
  Store store = load();
  // A damaged file stays as it is: load gives an empty store for it, both callers find no id
  // there, and no empty list replaces it.
  if (!change(store)) return false;
  if (auto written = core::write_data_file(store_path(), encode(store)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

std::filesystem::path store_path() { return paths::dir(paths::DirKind::Data) / "followups.json"; }

std::optional<Store> decode(std::string_view text) {
  const auto parsed = core::parse_ordered_json_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Store store;
  if (const auto it = parsed->find("version"); it != parsed->end()) {
    // The range is tested before narrowing: 4294967296 would otherwise become 0. Negative and
    // fractional versions fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    store.version = it->get<std::uint32_t>();
  }
  if (const auto it = parsed->find("items"); it != parsed->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& element : *it) {
      auto item = decode_item(element);
      // Skipping a bad item instead would drop it from the file at the next write.
      if (!item) return std::nullopt;
      store.items.push_back(std::move(*item));
    }
  }
  for (const auto& [key, member] : parsed->items()) {
    if (key != "version" && key != "items") store.extra[key] = member;
  }
  return store;
}

ordered_json to_json(const Followup& item) {
  return {{"id", item.id},   {"slug", item.slug},       {"title", item.title},   {"text", item.text},
          {"due", item.due}, {"created", item.created}, {"status", item.status}, {"notified", item.notified}};
}

std::string encode(const Store& store) {
  ordered_json items = ordered_json::array();
  for (const auto& item : store.items) {
    ordered_json written = to_json(item);
    for (const auto& [key, member] : item.extra.items()) written[key] = member;
    items.push_back(std::move(written));
  }
  ordered_json top = {{"version", store.version}, {"items", std::move(items)}};
  for (const auto& [key, member] : store.extra.items()) top[key] = member;
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
  return top.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Store load() {
  std::string content;
  if (core::read_file(store_path(), content) != core::ReadOutcome::ok) return {};
  return decode(content).value_or(Store{});
}

std::vector<Followup> followups_list() {
  std::vector<Followup> open;
  // Binding to a member of the temporary keeps the whole store alive for the loop, so its items
  // can be moved out.
  for (auto& item : load().items) {
    if (item.status == "open") open.push_back(std::move(item));
  }
  std::ranges::stable_sort(open, {}, &Followup::due);
  return open;
}

std::expected<void, std::string> followup_done(std::string_view id) {
  const auto outcome = update([&](Store& store) {
    bool found = false;
    for (auto& item : store.items) {
      if (item.id == id) {
        item.status = "done";
        found = true;
      }
    }
    return found;
  });
  if (!outcome) return std::unexpected("Erinnerung konnte nicht gespeichert werden: " + outcome.error());
  if (!*outcome) return std::unexpected(std::string("Erinnerung nicht gefunden"));
  return {};
}

std::optional<std::string> today() {
  core::ProcessSpec launch{.argv = {core::tool_path("date"), "+%F"},
                           .stdout_stream = core::Stream::pipe,
                           .stderr_stream = core::Stream::null};
  const auto result = core::run(std::move(launch), {.time_limit = core::limits::short_run});
  // The exit status says nothing here: only a date-shaped answer counts.
  if (!result || result->timed_out) return std::nullopt;
  // The ten characters of the date plus the newline make 11 bytes; without the trim the length
  // test would fail.
  const std::string answer(core::utf8::trim(core::utf8::lossy(result->out)));
  if (answer.size() != 10) return std::nullopt;
  return answer;
}

namespace {

// What this run has rung for, also when the store could not be written to say so: an hourly check
// rings an item once, whatever the disk does.
struct Rung {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
  bool failure_logged = false;
};

Rung& rung() {
  static Rung kept;
  return kept;
}

// An item as this run knows it: its store and its id.
std::string rung_key(std::string_view id) { return store_path().string() + '\n' + std::string(id); }

// Ids are recorded whether or not the write worked, so this run does not pick them again even if
// the file still says not notified. `written` holds an error only for a failed write; a false in
// it means the items had left the file meanwhile, and nothing is logged.
void note_rung(const std::set<std::string, std::less<>>& due, const std::expected<bool, std::string>& written) {
  Rung& kept = rung();
  std::lock_guard lock(kept.mutex);
  for (const auto& id : due) kept.ids.insert(rung_key(id));
  if (!written && !kept.failure_logged) {
    kept.failure_logged = true;
    std::fprintf(stderr, "parloom: followups.json not written, reminders held for this run: %s\n",
                 written.error().c_str());
  }
}

bool rung_before(const std::string& id) {
  Rung& kept = rung();
  std::lock_guard lock(kept.mutex);
  return kept.ids.contains(rung_key(id));
}

}  // namespace

void check_due(const core::AppHandle& app) {
  const Store store = load();
  const auto now = today();
  if (!now) return;
  std::set<std::string, std::less<>> due;
  for (const auto& item : store.items) {
    // On the 10th, items due on the 9th or 10th of that month pass and one due on the 11th waits.
    if (item.status == "open" && !item.notified && item.due <= *now && !rung_before(item.id)) due.insert(item.id);
  }
  if (due.empty()) return;
  std::vector<std::string> texts;
  for (const auto& item : store.items) {
    if (due.contains(item.id)) texts.push_back(item.text);
  }
  const std::string body = texts.size() == 1 ? texts.front()
                                             : std::to_string(texts.size()) +
                                                   " offene Punkte sind faellig — Details in der Uebersicht";
  // Sent before the flags are stored: if the program stops in between, the items ring again in the
  // next run rather than never. No lock is held here.
  notify::notify(app, "Parloom: faelliger Punkt", body, true);
  // Read again: the engine may have added follow-ups since the first read.
  const auto written = update([&](Store& current) {
    bool changed = false;
    for (auto& item : current.items) {
      if (due.contains(item.id)) {
        item.notified = true;
        changed = true;
      }
    }
    return changed;
  });
  note_rung(due, written);
}

void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing) {
  // `timing` is copied because the parameter is gone once this returns; `app` is held by reference
  // and must outlive the thread.
  services.start([&app, timing](std::stop_token token) {
    // A false result ends the thread, here before any check. Later sleeps start when a check ends,
    // so its duration adds to the interval.
    if (!core::Services::sleep_for(token, timing.first)) return;
    do {
      check_due(app);
    } while (core::Services::sleep_for(token, timing.interval));
  });
}

std::vector<Command> commands() {
  return {
      {"followups_list", Mode::sync, false,
       [](const Args&, Context&) -> Answer {
         core::ipc::Value list = core::ipc::Value::array();
         for (const auto& item : followups_list()) list.push_back(to_json(item));
         return list;
       }},
      {"followup_done", Mode::sync, false,
       [](const Args& args, Context&) {
         return core::ipc::answer_from(followup_done(args.required<std::string>("id")));
       }},
  };
}

}  // namespace parloom::followups
