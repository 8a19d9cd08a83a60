#pragma once
// Compact JSON text written straight into a string, with a ceiling on its size: the batch's text
// and the hit record's strings; and the strings of records and events as dump() writes them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::proxy {

class JsonWriter {
 public:
  // Thrown once the output would pass the limit.
  struct TooLarge {};

  // Past `limit` bytes of output the writer throws TooLarge.
  JsonWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  void raw(std::string_view s) { out_.append(s); }

  // Escapes '"', '\\' and control characters, the rest as it is (already UTF-8).
  void string(std::string_view s);

  void string(const std::optional<std::string_view>& s) {
    if (s)
      string(*s);
    else
      raw("null");
  }

  template <class Int>
  void integer(Int v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void integer(const std::optional<std::uint64_t>& v) {
    if (v)
      integer(*v);
    else
      raw("null");
  }

  // The shortest decimal that reads back to `v`, laid out as Python's repr does: plain notation
  // for decimal exponents from -4 to 15 (with ".0" on whole numbers), otherwise d.ddde±XX.
  void number(std::optional<double> v);

  template <class T, class Fn>
  void array(const std::vector<T>& list, Fn&& each) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      each(list[i]);
      check(0);
    }
    out_.push_back(']');
  }

 private:
  // Throws when `more` bytes would take the output past the limit.
  void check(std::size_t more) const {
    if (out_.size() > limit_ || more > limit_ - out_.size()) throw TooLarge{};
  }

  std::string& out_;
  std::size_t limit_;
};

// A JSON value's compact text. Bytes that are not UTF-8 (a URL can carry them) become U+FFFD
// instead of failing the dump.
template <class Json>
std::string dump_json(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` as a JSON string, as dump_json() writes it, without first copying it into a JSON value:
// a record or an event carries a body of up to the kept-body limit.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvalis::proxy
