// JSON documents that nest in both of JSON's ways, among strings that hold what only looks like a
// level (brackets, quotes after a backslash, escapes of both), with how deep the parser itself
// reads each one, for testing a depth bound against its parser.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace parloom::testing {

struct JsonDocument {
  std::string text;
  // The same document as the parser takes it as it stands: a lone surrogate escape, which the
  // readers under test turn into U+FFFD, written as that.
  std::string as_parsed;
};

class JsonDocuments {
 public:
  explicit JsonDocuments(unsigned seed) : random_(seed) {}

  // A document whose arrays and objects nest `levels` deep.
  JsonDocument make(std::size_t levels) {
    JsonDocument document;
    std::vector<std::string> closes;
    for (std::size_t i = 0; i < levels; ++i) {
      const Member member = decoration();
      if (random_() % 2 == 0) {
        document.text += "{" + member.key.first + ": " + member.value.first + ", \"k\":" + space();
        document.as_parsed += "{" + member.key.second + ": " + member.value.second + ", \"k\":";
        closes.push_back("}");
      } else {
        document.text += "[" + member.value.first + "," + space();
        document.as_parsed += "[" + member.value.second + ",";
        closes.push_back("]");
      }
    }
    document.text += "null";
    document.as_parsed += "null";
    for (std::size_t i = levels; i-- > 0;) {
      document.text += space() + closes[i];
      document.as_parsed += closes[i];
    }
    return document;
  }

 private:
  std::string space() { return std::vector<std::string>{"", " ", "\n", "\t\r\n"}[random_() % 4]; }

  // A key and a value, each as it stands in the document and as the parser takes it.
  struct Member {
    std::pair<std::string, std::string> key;
    std::pair<std::string, std::string> value;
  };
  Member decoration() {
    static const std::vector<std::pair<std::string, std::string>> strings = {
        {R"("[{")", R"("[{")"},
        {R"("\"[{")", R"("\"[{")"},
        {R"("\\")", R"("\\")"},
        {R"("]}\\\"[")", R"("]}\\\"[")"},
        {R"("\u005b\u007b")", R"("\u005b\u007b")"},
        {R"("\ud83d\ude00[")", R"("\ud83d\ude00[")"},
        {R"("\ud800[")", R"("\ufffd[")"},
        {R"("x\ude00\"")", R"("x\ufffd\"")"},
    };
    static const std::vector<std::string> values = {"1", "-1.5e3", "true", "false", "null", "[]", "{}", "[[],{}]"};
    const auto& key = strings[random_() % strings.size()];
    if (random_() % 2 == 0) return {key, strings[random_() % strings.size()]};
    const std::string& value = values[random_() % values.size()];
    return {key, {value, value}};
  }

  std::mt19937 random_;
};

// How deep the parser nests a value's arrays and objects, walked without recursion.
inline std::size_t json_depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace parloom::testing
