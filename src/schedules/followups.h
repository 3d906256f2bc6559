// Follow-ups the engine records in followups.json (things to do by a date): the open ones for the
// overview, marking one done, and a reminder thread that tells the user once of each that is due.
// The application never creates follow-ups; it changes only their status and reminder flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/services.h"

namespace parloom::followups {

using nlohmann::ordered_json;

struct Followup {
  std::string id;
  std::string slug;
  std::string title;
  std::string text;
  std::string due;  // YYYY-MM-DD, compared as text; empty sorts first and is due at once
  std::string created;
  std::string status = "open";
  bool notified = false;
  // Members the engine wrote that these records do not know; written back after the known ones.
  ordered_json extra = ordered_json::object();
};

struct Store {
  std::uint32_t version = 0;
  std::vector<Followup> items;
  ordered_json extra = ordered_json::object();
};

std::filesystem::path store_path();

// The store as a file's text gives it; any fault (also an item without an id) is none.
std::optional<Store> decode(std::string_view text);
// Indented by two spaces, known members first in their order, then the unknown ones as read.
std::string encode(const Store& store);

// The store; a missing or damaged file reads as the empty store.
Store load();

// The eight members of a follow-up, as the pages get it.
ordered_json to_json(const Followup& item);

// The open follow-ups sorted by due date (stable, so equal dates keep their file order).
std::vector<Followup> followups_list();

// Marks every follow-up with this id done. "Erinnerung nicht gefunden" when none has it (nothing
// is written); "Erinnerung konnte nicht gespeichert werden: {reason}" when the file cannot be
// replaced.
std::expected<void, std::string> followup_done(std::string_view id);

// Today's local date from `date +%F`; none unless it prints exactly ten bytes.
std::optional<std::string> today();

// The reminder check: one notification for the open, not yet reminded follow-ups due by today,
// then their flags set.
void check_due(const core::AppHandle& app);

struct SchedulerTiming {
  std::chrono::milliseconds first = std::chrono::seconds(20);
  std::chrono::milliseconds interval = std::chrono::hours(1);
};

// Starts the reminder thread under `services`: a check after `first`, then one per `interval`.
void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing = {});

// The commands followups_list and followup_done.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::followups
