// A push history of the size the benchmarks measure at, written as pushes leave it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "capture/history.h"
#include "core/json_text.h"
#include "support/temp_home.h"

namespace parloom::bench {

inline constexpr std::size_t records = 100'000;

// A history as pushes leave it: mostly notes of a few hundred characters, some failures with
// retry data, some skips, a few deleted lines.
inline void write_history(const parloom::testing::TempHome& home, std::size_t count, std::size_t content_chars) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const bool failed = i % 10 == 3;
    nlohmann::json event = {{"event", failed ? "failed" : (i % 10 == 7 ? "skipped" : "pushed")},
                  {"file", "/Users/anna/Parloom Inbox/Notiz " + std::to_string(i) + ".md"},
                  {"name", "Notiz " + std::to_string(i) + ".md"},
                  {"chars", content_chars},
                  {"slug", "notiz-" + std::to_string(i)},
                  {"method", "markdown"},
                  {"content", std::string(content_chars, 'n')}};
    if (failed) {
      event["error"] = "Gbrain nicht erreichbar";
      event["retry"] = {{"attempt", 2}, {"push_type", "note"}, {"gbrain_profile", ""}};
    }
    nlohmann::json record = history::make_record(event, nullptr, "gbrain-default", 1'700'000'000'000 + i);
    if (i % 1000 == 5) record["deleted"] = true;
    text += parloom::core::to_json_text(record) + "\n";
  }
  home.write("Library/Application Support/de.halvard.parloom/history.jsonl", text);
}

}  // namespace parloom::bench
