// Property lists from outside (XML or binary), read by libplist. Its reader of the binary form,
// its free and whatever else goes down the values it gives work recursively, and a binary list
// that holds one value in many places is read as that many copies: a list nested deep enough ends
// the program that reads it, in whatever form it hides its depth. So each list is read in a
// process of its own, whose end, however it comes, ends only that reading: it measures the values
// libplist made of it and hands back only values within the bounds, written anew by libplist.
// Parloom reads those, never the list from outside itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace parloom::core::plist_read {

// How many values a property list may come to (each key of a dictionary counts, and a value held
// in several places counts in each of them).
inline constexpr std::uint64_t max_values = 1'000'000;

struct PlistFree {
  void operator()(void* node) const;
};
using Plist = std::unique_ptr<void, PlistFree>;

// The measuring program, installed beside Parloom. Until it is named every list is unreadable.
void use_program(std::filesystem::path program);

// The values of `document`, null when it is neither form of property list; the refusal when its
// arrays, dictionaries and sets nest deeper than `max_nesting_depth`, when it comes to more than
// `max_values` values, or when its measuring ended without an answer (a crash, exhaustion, its time
// limit). Starts a child, so never on the UI thread.
std::expected<Plist, std::string> read(std::string_view document);

// The measuring program's side: reads a document on `in` to its end, writes its values on `out`
// (binary) when they are within the bounds, and answers by the exit status.
int measure(int in, int out);

}  // namespace parloom::core::plist_read
