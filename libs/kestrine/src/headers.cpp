/*
 * Keeps header fields as an ordered list of name and value pairs in which names may repeat,
 * matched without regard to ASCII case. get returns the first match, get_all and remove act on
 * every match, and set keeps the first match's position.
 */
#include <kestrine/headers.hpp>

#include <algorithm>

namespace kestrine {

// Only A to Z are folded, by adding 32, so "Content-Length" equals "content-length"; every other
// byte, UTF-8 included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void HeaderMap::append(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  // The first match keeps its place and its stored name and takes the new value, and later
  // duplicates are erased. For example, "a: 1" and "A: 2" set to "3" leave the single field "a:
  // 3".
  first->value = std::move(value);
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const HeaderField& f) { return iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

std::size_t HeaderMap::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const HeaderField& f) { return iequals(f.name, name); });
  // remove_if has moved the kept fields to the front, so the length of the tail is the number
  // removed.
  auto n = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return n;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// The views point into the stored values, so a later change to the map may leave them dangling.
std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

}  // namespace kestrine
