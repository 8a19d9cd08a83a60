#pragma once
// Protocol buffers' wire format, read in place: fields, varints, fixed-width values and nested
// messages, every one checked against the bytes left, the nesting depth and a size budget.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace orvalis::proxy::wire {

enum WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr int kDepthBudget = 100;

// Thrown at the first fault, with the offset where reading stopped.
struct Malformed {
  const char* what;
  std::size_t offset;
};

// The input would decode to more than the caller allows.
struct TooLarge {};

// What the decoded tree may still take, in bytes of its elements; every list counts what it
// reserves and what it grows by.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : left_(bytes) {}
  void take(std::size_t bytes) {
    if (bytes > left_) throw TooLarge{};
    left_ -= bytes;
  }

 private:
  std::size_t left_;
};

struct Key {
  std::uint32_t field;
  std::uint8_t wire;
};

// Reads one message's fields from [pos, end); `base` only gives error offsets.
class Reader {
 public:
  Reader(const unsigned char* base, const unsigned char* pos, const unsigned char* end,
         Budget& budget)
      : base_(base), pos_(pos), end_(end), budget_(&budget) {}

  void charge(std::size_t bytes) const { budget_->take(bytes); }

  bool done() const { return pos_ == end_; }

  const unsigned char* mark() const { return pos_; }

  // How many times `field` occurs from `from` on, to size a list once instead of growing it.
  // A rough count is enough: it stops quietly at anything it does not expect.
  std::size_t count(std::uint32_t field, const unsigned char* from) const;

  [[noreturn]] void fail(const char* what) const;

  std::uint64_t varint() {
    if (pos_ != end_ && *pos_ < 0x80) return *pos_++;
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == end_) fail("truncated varint");
      unsigned char b = *pos_++;
      if (i == 9 && b > 1) fail("varint longer than 64 bits");
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return value;
    }
    fail("varint longer than 64 bits");  // not reached: the tenth byte ends it or fails
  }

  Key key() {
    std::uint64_t k = varint();
    if (k > 0xFFFFFFFFu) fail("field key wider than 32 bits");
    Key out{static_cast<std::uint32_t>(k >> 3), static_cast<std::uint8_t>(k & 7)};
    if (out.field == 0) fail("field number 0");
    if (out.wire > kFixed32) fail("unknown wire type");
    return out;
  }

  void expect(const Key& k, WireType wire) const {
    if (k.wire != wire) fail("wrong wire type for a known field");
  }

  // The payload of a length-delimited field.
  Reader payload() {
    std::uint64_t n = varint();
    if (n > static_cast<std::uint64_t>(end_ - pos_)) fail("length beyond the end of the message");
    Reader inner(base_, pos_, pos_ + n, *budget_);
    pos_ += n;
    return inner;
  }

  // A length-delimited field that must be UTF-8 text; a view into the input.
  std::string_view text();

  template <class T>
  T fixed() {
    if (static_cast<std::size_t>(end_ - pos_) < sizeof(T)) fail("truncated fixed-width value");
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bits |= static_cast<decltype(bits)>(pos_[i]) << (8 * i);
    pos_ += sizeof(T);
    return std::bit_cast<T>(bits);
  }

  // The fields of a nested message, decoded with one less of the depth budget.
  template <class Fn>
  void nested(int budget, Fn&& decode_fields) {
    if (budget <= 0) fail("messages nested too deep");
    Reader inner = payload();
    decode_fields(inner, budget - 1);
  }

  // Passes over a field this reader has no use for.
  void skip(const Key& k, int budget);

 private:
  void skip_group(std::uint32_t field, int budget);

  const unsigned char* base_;
  const unsigned char* pos_;
  const unsigned char* end_;
  Budget* budget_;
};

}  // namespace orvalis::proxy::wire
