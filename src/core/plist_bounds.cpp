#include "core/plist_bounds.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/nesting.h"

namespace parloom::core {
namespace {

// ---- XML --------------------------------------------------------------------------------------

bool names_container(std::string_view tag) {
  const std::size_t end = tag.find_first_of(" \t\r\n/>");
  const std::string_view name = tag.substr(0, end);
  return name == "array" || name == "dict";
}

// The deepest nesting of <array> and <dict> elements; comments, CDATA and the declarations count
// nothing, and neither does an empty element ("<array/>").
bool xml_within(std::string_view text) {
  std::size_t depth = 0;
  std::size_t i = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("!--")) {
      skip_past("-->");
    } else if (rest.starts_with("![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with('/')) {
      if (names_container(rest.substr(1)) && depth > 0) --depth;
      skip_past(">");
    } else {
      const std::size_t close = rest.find('>');
      const bool empty = close != std::string_view::npos && close > 0 && rest[close - 1] == '/';
      if (names_container(rest) && !empty && ++depth > max_nesting_depth) return false;
      skip_past(">");
    }
  }
  return true;
}

// ---- binary -----------------------------------------------------------------------------------

class BinaryPlist {
 public:
  // None when the trailer or the offset table cannot be read as the format has them.
  static std::optional<BinaryPlist> open(std::string_view bytes) {
    constexpr std::size_t trailer = 32;
    if (bytes.size() < 8 + trailer) return std::nullopt;
    BinaryPlist plist(bytes);
    const std::size_t at = bytes.size() - trailer;
    plist.offset_size_ = static_cast<unsigned char>(bytes[at + 6]);
    plist.ref_size_ = static_cast<unsigned char>(bytes[at + 7]);
    const auto objects = plist.number(at + 8, 8);
    const auto root = plist.number(at + 16, 8);
    const auto table = plist.number(at + 24, 8);
    if (!objects || !root || !table || plist.offset_size_ == 0 || plist.offset_size_ > 8 || plist.ref_size_ == 0 ||
        plist.ref_size_ > 8 || *root >= *objects || *table > at || *objects > (at - *table) / plist.offset_size_) {
      return std::nullopt;
    }
    plist.objects_ = static_cast<std::size_t>(*objects);
    plist.root_ = static_cast<std::size_t>(*root);
    plist.table_ = static_cast<std::size_t>(*table);
    return plist;
  }

  // Why the values reachable from the root are beyond the bounds (too deep, too many, or a
  // container that holds itself); none when they are within. Each object is looked at once.
  std::optional<std::string> beyond_bounds() const {
    constexpr std::uint16_t unseen = 0xFFFF;
    constexpr std::uint16_t open_now = 0xFFFE;
    // For each finished object: the depth below it, counting itself when it is a container, and
    // the number of values it comes to, itself included.
    std::vector<std::uint16_t> depth(objects_, unseen);
    std::vector<std::uint64_t> values(objects_, 0);
    struct Step {
      std::size_t object;
      std::vector<std::size_t> children;
      std::size_t next = 0;
      std::uint16_t deepest = 0;
      std::uint64_t values = 1;
    };
    std::vector<Step> path;
    const auto too_many = [] { return "holds more than " + std::to_string(max_plist_values) + " values"; };
    const auto enter = [&](std::size_t object) {
      auto children = children_of(object);
      if (!children) {
        depth[object] = 0;
        values[object] = 1;
        return;
      }
      depth[object] = open_now;
      path.push_back({object, std::move(*children)});
    };
    enter(root_);
    while (!path.empty()) {
      if (path.size() > max_nesting_depth) return nested_too_deep_text();
      Step& step = path.back();
      if (step.values > max_plist_values) return too_many();
      if (step.next == step.children.size()) {
        const Step done = std::move(step);
        path.pop_back();
        depth[done.object] = static_cast<std::uint16_t>(done.deepest + 1);
        values[done.object] = done.values;
        if (!path.empty()) {
          path.back().deepest = std::max(path.back().deepest, depth[done.object]);
          path.back().values += done.values;
        }
        continue;
      }
      const std::size_t child = step.children[step.next++];
      if (child >= objects_ || depth[child] == open_now) return nested_too_deep_text();
      if (depth[child] == unseen) {
        enter(child);
        continue;
      }
      if (path.size() + depth[child] > max_nesting_depth) return nested_too_deep_text();
      step.deepest = std::max(step.deepest, depth[child]);
      step.values += values[child];
    }
    return std::nullopt;
  }

 private:
  explicit BinaryPlist(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> number(std::size_t at, std::size_t size) const {
    if (at > bytes_.size() || size > bytes_.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }

  // The objects an array, a set or a dictionary holds (a dictionary's keys and values alike);
  // none for any other object, and an empty list for one that cannot be read.
  std::optional<std::vector<std::size_t>> children_of(std::size_t object) const {
    const auto offset = number(table_ + object * offset_size_, offset_size_);
    if (!offset || *offset >= bytes_.size()) return std::vector<std::size_t>{};
    std::size_t at = static_cast<std::size_t>(*offset);
    const auto marker = static_cast<unsigned char>(bytes_[at++]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return std::nullopt;
    std::uint64_t count = marker & 0x0F;
    if (count == 0x0F) {
      // The count follows as an integer object of 2^n bytes.
      if (at >= bytes_.size() || (static_cast<unsigned char>(bytes_[at]) >> 4) != 0x1) return std::vector<std::size_t>{};
      const std::size_t size = std::size_t{1} << (static_cast<unsigned char>(bytes_[at]) & 0x0F);
      const auto read = size <= 8 ? number(at + 1, size) : std::nullopt;
      if (!read) return std::vector<std::size_t>{};
      count = *read;
      at += 1 + size;
    }
    if (kind == 0xD) count *= 2;
    if (count > (bytes_.size() - at) / ref_size_) return std::vector<std::size_t>{};
    std::vector<std::size_t> children;
    children.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      children.push_back(static_cast<std::size_t>(*number(at + static_cast<std::size_t>(i) * ref_size_, ref_size_)));
    }
    return children;
  }

  std::string_view bytes_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::size_t objects_ = 0;
  std::size_t root_ = 0;
  std::size_t table_ = 0;
};

}  // namespace

std::expected<void, std::string> check_plist_bounds(std::string_view document) {
  if (!document.starts_with("bplist")) {
    if (!xml_within(document)) return std::unexpected(nested_too_deep_text());
    return {};
  }
  const auto binary = BinaryPlist::open(document);
  if (!binary) return {};
  if (auto beyond = binary->beyond_bounds()) return std::unexpected(std::move(*beyond));
  return {};
}

}  // namespace parloom::core
