#pragma once
// Header fields in arrival order, names kept as received; lookups ignore ASCII case.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine {

bool iequals(std::string_view a, std::string_view b);

struct HeaderField {
  std::string name;
  std::string value;
};

class HeaderMap {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Adds a field after all others (repeated names are kept as separate lines).
  void append(std::string name, std::string value);
  // Replaces every field of that name by one field, placed where the first one stood
  // (or appended when there was none).
  void set(std::string_view name, std::string value);
  // Removes every field of that name; returns how many were removed.
  std::size_t remove(std::string_view name);
  // Removes every field `drop` is true for, in place, keeping the others' order; returns how
  // many were removed.
  template <class Pred>
  std::size_t remove_if(Pred drop) {
    auto rest = std::remove_if(fields_.begin(), fields_.end(), drop);
    auto n = static_cast<std::size_t>(fields_.end() - rest);
    fields_.erase(rest, fields_.end());
    return n;
  }

  bool contains(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of that name, in arrival order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  const std::vector<HeaderField>& fields() const { return fields_; }
  void reserve(std::size_t n) { fields_.reserve(n); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace kestrine
