// The knowledge report: a short Markdown document on how one knowledge base developed in the
// last day or week, with the changed-note count of each report's previous run kept in
// wissensbericht-last.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "settings/settings.h"

namespace parloom::knowledge {

std::filesystem::path last_counts_path();

// The engine's "--contradictions" list of the default knowledge base, counted; none when the
// engine cannot start, fails, runs out of time or answers without such a list.
std::optional<std::size_t> contradictions_count(const core::AppHandle& app, const settings::Settings& settings);

// The figures of one report run, gathered before the text is written.
struct KnowledgeMetrics {
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> changed;
  std::optional<std::uint32_t> previous_changed;
  std::vector<std::pair<std::string, std::uint32_t>> types;  // at most five, largest first
  std::uint32_t questions = 0;
  std::uint32_t previous_questions = 0;
  std::optional<std::size_t> contradictions;
  std::optional<std::string> paragraph;
};

// The document for these figures; `period` is "heute" or "letzte 7 Tage".
std::string render(std::string_view title, std::string_view period, const KnowledgeMetrics& metrics);

// Builds the report for `report_key` over the knowledge base `profile`. Never fails: what cannot
// be had is written as "nicht verfügbar" or left out.
std::string build_knowledge_markdown(const core::AppHandle& app, std::string_view report_key,
                                     std::string_view title, std::string_view frequency,
                                     std::string_view profile);

}  // namespace parloom::knowledge
