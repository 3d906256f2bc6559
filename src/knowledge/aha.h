// The aha prompt: once enough knowledge has come together (50 successful pushes, or 14 days
// since the first start), the overview offers example questions the knowledge base can answer.
// Two markers in the data directory remember the first start and that the prompt is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ipc.h"

namespace parloom::aha {

std::filesystem::path first_seen_path();  // aha-first-seen: the local date of the first start
std::filesystem::path done_path();        // aha-done: the prompt was shown or dismissed

// Writes today's date into aha-first-seen unless the file exists; silent on every failure, so a
// failing date program only moves the first start to the next launch.
void ensure_first_seen();

// Whether the prompt is due. A first-seen text that is not a date (a torn write) counts as
// absent; a date program that fails makes the prompt not due.
bool eligible();

// Records that the prompt is done; failures are silent (the prompt then comes back).
void dismiss();

// The commands aha_status, aha_dismiss and aha_questions.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::aha
