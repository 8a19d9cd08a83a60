#include "proxy/wire_reader.hpp"

#include "core/utf8.hpp"

namespace orvalis::proxy::wire {

std::size_t Reader::count(std::uint32_t field, const unsigned char* from) const {
  std::size_t n = 0;
  const unsigned char* p = from;
  auto var = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; p != end_ && shift < 64; shift += 7) {
      unsigned char b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  std::uint64_t k = 0, len = 0;
  while (p != end_ && var(k)) {
    // Only entries the list can take: a same-numbered field of another wire type is an
    // error, and counting it would let a small hostile body reserve a huge list.
    if (k == (static_cast<std::uint64_t>(field) << 3 | kLengthDelimited)) ++n;
    switch (k & 7) {
      case kVarint:
        if (!var(len)) return n;
        continue;
      case kFixed64:
        len = 8;
        break;
      case kFixed32:
        len = 4;
        break;
      case kLengthDelimited:
        if (!var(len)) return n;
        break;
      default:
        return n;
    }
    if (len > static_cast<std::uint64_t>(end_ - p)) return n;
    p += len;
  }
  return n;
}

void Reader::fail(const char* what) const {
  throw Malformed{what, static_cast<std::size_t>(pos_ - base_)};
}

std::string_view Reader::text() {
  Reader r = payload();
  std::string_view s(reinterpret_cast<const char*>(r.pos_),
                     static_cast<std::size_t>(r.end_ - r.pos_));
  if (!valid_utf8(s)) fail("text is not UTF-8");
  return s;
}

void Reader::skip(const Key& k, int budget) {
  switch (k.wire) {
    case kVarint:
      varint();
      return;
    case kFixed64:
      fixed<std::uint64_t>();
      return;
    case kLengthDelimited:
      payload();
      return;
    case kFixed32:
      fixed<std::uint32_t>();
      return;
    case kStartGroup:
      skip_group(k.field, budget);
      return;
    default:
      fail("end-group key without an open group");
  }
}

// Skips up to the end-group key of `field`; nested groups count against the depth budget like
// nested messages.
void Reader::skip_group(std::uint32_t field, int budget) {
  if (budget <= 0) fail("groups nested too deep");
  for (;;) {
    if (done()) fail("group without its end");
    Key k = key();
    if (k.wire == kEndGroup) {
      if (k.field != field) fail("end-group key of another group");
      return;
    }
    skip(k, budget - 1);
  }
}

}  // namespace orvalis::proxy::wire
