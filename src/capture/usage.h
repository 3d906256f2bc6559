// Per-day counts of how often features were used (for example "fragen" for every question), kept
// in usage-stats.json in the data directory for the last 61 days, so the knowledge report can
// compare one period with the one before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace parloom::usage {

// Date ("YYYY-MM-DD", the local date of `date +%F`) → counter key → count.
using DayCounts = std::map<std::string, std::uint32_t, std::less<>>;
using Stats = std::map<std::string, DayCounts, std::less<>>;

std::filesystem::path stats_path();

// The stored counts; empty when the file is missing, unreadable or not of this shape.
Stats read_stats();

// Adds one to `key` on today's date and drops the days before the one 60 days ago. Nothing when
// the date cannot be had; every failure is silent.
void record(std::string_view key);

// `record` on a queue of its own, in the order asked; returns at once. A question's count runs
// its date children there, not before the question's engine.
void record_later(std::string_view key);

// The sum of every count from `from_days_ago` through `to_days_ago` (both included,
// from_days_ago >= to_days_ago); 0 when a date cannot be had.
std::uint32_t sum_window(std::uint32_t from_days_ago, std::uint32_t to_days_ago);

}  // namespace parloom::usage
