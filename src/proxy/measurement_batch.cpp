#include "proxy/measurement_batch.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

namespace orvalis::proxy {

namespace {

// --- wire format -----------------------------------------------------------------------------

enum WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

constexpr int kDepthBudget = 100;

struct Malformed {
  const char* what;
  std::size_t offset;
};

// The batch would decode to more than the caller allows.
struct TooLarge {};

std::string too_large_text(std::size_t limit) {
  return "batch decodes to more than " + std::to_string(limit) + " bytes";
}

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

bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;  // stray continuation byte or overlong two-byte form
    if (c < 0xE0) {
      if (n - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (n - i < 3 || !cont(1) || !cont(2)) return false;
      unsigned char c1 = s[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))
        return false;  // overlong, surrogate
      i += 3;
    } else if (c < 0xF5) {
      if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      unsigned char c1 = s[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return false;  // overlong, > U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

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
  std::size_t count(std::uint32_t field, const unsigned char* from) const {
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

  [[noreturn]] void fail(const char* what) const {
    throw Malformed{what, static_cast<std::size_t>(pos_ - base_)};
  }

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

  std::string_view text() {
    Reader r = payload();
    if (!valid_utf8(r.pos_, static_cast<std::size_t>(r.end_ - r.pos_))) fail("text is not UTF-8");
    return {reinterpret_cast<const char*>(r.pos_), static_cast<std::size_t>(r.end_ - r.pos_)};
  }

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

  void skip(const Key& k, int budget) {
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

 private:
  // Skips up to the end-group key of `field`; nested groups count against the depth budget
  // like nested messages.
  void skip_group(std::uint32_t field, int budget) {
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

  const unsigned char* base_;
  const unsigned char* pos_;
  const unsigned char* end_;
  Budget* budget_;
};

// --- messages --------------------------------------------------------------------------------

// Sizes a list when its first element is met, at the key that starts at `at`.
template <class T>
void reserve_once(std::vector<T>& list, const Reader& r, const unsigned char* at,
                  std::uint32_t field) {
  if (list.capacity() != 0) return;
  std::size_t n = r.count(field, at);
  r.charge(n * sizeof(T));
  list.reserve(n);
}

// A new element at the end of `list`; growth past what was reserved is charged as well.
template <class T>
T& add(std::vector<T>& list, const Reader& r) {
  if (list.size() == list.capacity()) r.charge((list.capacity() + 1) * sizeof(T));
  return list.emplace_back();
}

void decode_parameter(Reader& r, int budget, std::vector<Parameter>& list);

void decode_item(Reader& r, int budget, Item& item) {
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    if (k.field == 6) {
      r.expect(k, kLengthDelimited);
      reserve_once(item.parameters, r, at, 6);
      decode_parameter(r, budget, item.parameters);
    } else {
      r.skip(k, budget);
    }
  }
}

// One length-delimited Parameter, appended to `list`.
void decode_parameter(Reader& r, int budget, std::vector<Parameter>& list) {
  r.nested(budget, [&](Reader& in, int inner) {
    Parameter& p = add(list, in);
    while (!in.done()) {
      const unsigned char* at = in.mark();
      Key k = in.key();
      switch (k.field) {
        case 1:
          in.expect(k, kLengthDelimited);
          p.name = in.text();
          break;
        case 2:
          in.expect(k, kLengthDelimited);
          p.string_value = in.text();
          break;
        case 3:
          in.expect(k, kVarint);
          p.int_value = in.varint();
          break;
        case 4:
          in.expect(k, kFixed32);
          p.float_value = in.fixed<float>();
          break;
        case 5:
          in.expect(k, kFixed64);
          p.double_value = in.fixed<double>();
          break;
        case 6:
          in.expect(k, kLengthDelimited);
          reserve_once(p.items, in, at, 6);
          in.nested(inner, [&](Reader& item, int b) { decode_item(item, b, add(p.items, item)); });
          break;
        default:
          in.skip(k, inner);
      }
    }
  });
}

void decode_event(Reader& r, int budget, Event& e) {
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    switch (k.field) {
      case 1:
        r.expect(k, kLengthDelimited);
        reserve_once(e.parameters, r, at, 1);
        decode_parameter(r, budget, e.parameters);
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        e.name = r.text();
        break;
      case 3:
        r.expect(k, kVarint);
        e.timestamp_millis = static_cast<std::int64_t>(r.varint());
        break;
      case 4:
        r.expect(k, kVarint);
        e.previous_timestamp_millis = static_cast<std::int64_t>(r.varint());
        break;
      default:
        r.skip(k, budget);
    }
  }
}

void decode_property(Reader& r, int budget, Property& p) {
  while (!r.done()) {
    Key k = r.key();
    switch (k.field) {
      case 1:
        r.expect(k, kVarint);
        p.set_timestamp_millis = r.varint();
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        p.name = r.text();
        break;
      case 3:
        r.expect(k, kLengthDelimited);
        p.string_value = r.text();
        break;
      case 4:
        r.expect(k, kVarint);
        p.int_value = r.varint();
        break;
      default:
        r.skip(k, budget);
    }
  }
}

void decode_bundle(Reader& r, int budget, Bundle& b) {
  auto u32 = [&](const Key& k, std::uint32_t& field) {
    r.expect(k, kVarint);
    field = static_cast<std::uint32_t>(r.varint());  // the low 32 bits
  };
  auto u64 = [&](const Key& k, std::uint64_t& field) {
    r.expect(k, kVarint);
    field = r.varint();
  };
  auto text = [&](const Key& k, std::string_view& field) {
    r.expect(k, kLengthDelimited);
    field = r.text();
  };
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    switch (k.field) {
      case 1:
        u32(k, b.protocol_version);
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        reserve_once(b.events, r, at, 2);
        r.nested(budget,
                 [&](Reader& in, int inner) { decode_event(in, inner, add(b.events, in)); });
        break;
      case 3:
        r.expect(k, kLengthDelimited);
        reserve_once(b.user_properties, r, at, 3);
        r.nested(budget, [&](Reader& in, int inner) {
          decode_property(in, inner, add(b.user_properties, in));
        });
        break;
      case 4:
        u64(k, b.upload_timestamp_millis);
        break;
      case 5:
        u64(k, b.start_timestamp_millis);
        break;
      case 6:
        u64(k, b.end_timestamp_millis);
        break;
      case 8:
        text(k, b.platform);
        break;
      case 9:
        text(k, b.os_version);
        break;
      case 10:
        text(k, b.device_model);
        break;
      case 12: {
        std::uint32_t low = 0;
        u32(k, low);
        b.time_zone_offset_minutes = static_cast<std::int32_t>(low);
        break;
      }
      case 14:
        text(k, b.app_id);
        break;
      case 16:
        text(k, b.app_version);
        break;
      case 17:
        u32(k, b.gmp_version);
        break;
      case 18:
        u32(k, b.uploading_gmp_version);
        break;
      case 21:
        text(k, b.app_instance_id);
        break;
      case 23:
        u32(k, b.bundle_sequential_index);
        break;
      case 25:
        text(k, b.gmp_app_id);
        break;
      case 26:
        u64(k, b.config_version);
        break;
      case 27:
        text(k, b.reseteable_device_id);
        break;
      case 30:
        text(k, b.firebase_instance_id);
        break;
      case 31:
        u32(k, b.app_version_major);
        break;
      case 32:
        u32(k, b.app_version_minor);
        break;
      case 33:
        u32(k, b.app_version_patch);
        break;
      case 52:
        text(k, b.consent_signals);
        break;
      case 71:
        text(k, b.consent_diagnostics);
        break;
      case 72:
        u32(k, b.is_dma_region);
        break;
      case 73:
        text(k, b.core_platform_services);
        break;
      default:
        r.skip(k, budget);
    }
  }
}

// --- JSON ------------------------------------------------------------------------------------

class JsonWriter {
 public:
  // Past `limit` bytes of output the writer throws TooLarge.
  JsonWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  void raw(std::string_view s) { out_.append(s); }

  void string(std::string_view s) {
    check(s.size());
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      append_json_escape(out_, c);
      check(0);
    }
    out_.append(s.data() + run, s.size() - run);
    out_.push_back('"');
  }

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
  void number(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) {
      raw("null");
      return;
    }
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, *v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    if (s.front() == '-') {
      out_.push_back('-');
      s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    int exponent = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    char digits[20];
    std::size_t n = 0;
    for (char c : s.substr(0, e))
      if (c != '.') digits[n++] = c;

    if (exponent >= -4 && exponent < 16) {
      if (exponent < 0) {
        out_.append("0.");
        out_.append(static_cast<std::size_t>(-exponent - 1), '0');
        out_.append(digits, n);
      } else {
        std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (n <= whole) {
          out_.append(digits, n);
          out_.append(whole - n, '0');
          out_.append(".0");
        } else {
          out_.append(digits, whole);
          out_.push_back('.');
          out_.append(digits + whole, n - whole);
        }
      }
      return;
    }
    out_.push_back(digits[0]);
    if (n > 1) {
      out_.push_back('.');
      out_.append(digits + 1, n - 1);
    }
    out_.push_back('e');
    out_.push_back(exponent < 0 ? '-' : '+');
    int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out_.push_back('0');
    integer(mag);
  }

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

// Writes the key "parameters" and the list; the keys of every object below are in ascending
// byte order, written out by hand.
void serialize_parameters(JsonWriter& w, const std::vector<Parameter>& list) {
  w.raw("\"parameters\":");
  w.array(list, [&](const Parameter& p) {
    w.raw("{\"double_value\":");
    w.number(p.double_value);
    w.raw(",\"float_value\":");
    w.number(p.float_value ? std::optional<double>(*p.float_value) : std::nullopt);
    w.raw(",\"int_value\":");
    w.integer(p.int_value);
    w.raw(",\"items\":");
    w.array(p.items, [&](const Item& item) {
      w.raw("{");
      serialize_parameters(w, item.parameters);
      w.raw("}");
    });
    w.raw(",\"name\":");
    w.string(p.name);
    w.raw(",\"string_value\":");
    w.string(p.string_value);
    w.raw("}");
  });
}

void serialize_event(JsonWriter& w, const Event& e) {
  w.raw("{\"name\":");
  w.string(e.name);
  w.raw(",");
  serialize_parameters(w, e.parameters);
  w.raw(",\"previous_timestamp_millis\":");
  w.integer(e.previous_timestamp_millis);
  w.raw(",\"timestamp_millis\":");
  w.integer(e.timestamp_millis);
  w.raw("}");
}

void serialize_property(JsonWriter& w, const Property& p) {
  w.raw("{\"int_value\":");
  w.integer(p.int_value);
  w.raw(",\"name\":");
  w.string(p.name);
  w.raw(",\"set_timestamp_millis\":");
  w.integer(p.set_timestamp_millis);
  w.raw(",\"string_value\":");
  w.string(p.string_value);
  w.raw("}");
}

void serialize_bundle(JsonWriter& w, const Bundle& b) {
  auto text = [&](const char* key, std::string_view v) {
    w.raw(key);
    w.string(v);
  };
  auto integer = [&](const char* key, auto v) {
    w.raw(key);
    w.integer(v);
  };
  text("{\"app_id\":", b.app_id);
  text(",\"app_instance_id\":", b.app_instance_id);
  text(",\"app_version\":", b.app_version);
  integer(",\"app_version_major\":", b.app_version_major);
  integer(",\"app_version_minor\":", b.app_version_minor);
  integer(",\"app_version_patch\":", b.app_version_patch);
  integer(",\"bundle_sequential_index\":", b.bundle_sequential_index);
  integer(",\"config_version\":", b.config_version);
  text(",\"consent_diagnostics\":", b.consent_diagnostics);
  text(",\"consent_signals\":", b.consent_signals);
  text(",\"core_platform_services\":", b.core_platform_services);
  text(",\"device_model\":", b.device_model);
  integer(",\"end_timestamp_millis\":", b.end_timestamp_millis);
  w.raw(",\"events\":");
  w.array(b.events, [&](const Event& e) { serialize_event(w, e); });
  text(",\"firebase_instance_id\":", b.firebase_instance_id);
  text(",\"gmp_app_id\":", b.gmp_app_id);
  integer(",\"gmp_version\":", b.gmp_version);
  integer(",\"is_dma_region\":", b.is_dma_region);
  text(",\"os_version\":", b.os_version);
  text(",\"platform\":", b.platform);
  integer(",\"protocol_version\":", b.protocol_version);
  text(",\"reseteable_device_id\":", b.reseteable_device_id);
  integer(",\"start_timestamp_millis\":", b.start_timestamp_millis);
  integer(",\"time_zone_offset_minutes\":", b.time_zone_offset_minutes);
  integer(",\"upload_timestamp_millis\":", b.upload_timestamp_millis);
  integer(",\"uploading_gmp_version\":", b.uploading_gmp_version);
  w.raw(",\"user_properties\":");
  w.array(b.user_properties, [&](const Property& p) { serialize_property(w, p); });
  w.raw("}");
}

}  // namespace

void append_json_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

std::size_t batch_output_limit(std::size_t input_size) {
  constexpr std::size_t ceiling = 16u << 20, floor = 64u << 10, ratio = 64;
  if (input_size > (ceiling - floor) / ratio) return ceiling;
  return floor + ratio * input_size;
}

std::variant<Batch, BatchError> parse_measurement_batch(std::string_view bytes, std::size_t limit) {
  try {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Budget budget(limit);
    Reader r(data, data, data + bytes.size(), budget);
    Batch batch;
    while (!r.done()) {
      const unsigned char* at = r.mark();
      Key k = r.key();
      if (k.field == 1) {
        r.expect(k, kLengthDelimited);
        reserve_once(batch.bundles, r, at, 1);
        r.nested(kDepthBudget,
                 [&](Reader& in, int inner) { decode_bundle(in, inner, add(batch.bundles, in)); });
      } else {
        r.skip(k, kDepthBudget);
      }
    }
    return batch;
  } catch (const Malformed& m) {
    return BatchError{std::string(m.what) + " at byte " + std::to_string(m.offset)};
  } catch (const TooLarge&) {
    return BatchError{too_large_text(limit)};
  } catch (const std::exception& e) {
    return BatchError{e.what()};
  }
}

std::string measurement_batch_json(const Batch& batch) {
  return measurement_batch_json(batch, static_cast<std::size_t>(-1)).value();
}

std::optional<std::string> measurement_batch_json(const Batch& batch, std::size_t limit) {
  try {
    std::string out;
    JsonWriter w(out, limit);
    w.raw("{\"bundles\":");
    w.array(batch.bundles, [&](const Bundle& b) { serialize_bundle(w, b); });
    w.raw("}");
    return out;
  } catch (const TooLarge&) {
    return std::nullopt;
  }
}

std::variant<std::string, BatchError> decode_measurement_batch(std::string_view bytes,
                                                               std::size_t limit) {
  auto parsed = parse_measurement_batch(bytes, limit);
  if (auto* error = std::get_if<BatchError>(&parsed)) return std::move(*error);
  try {
    auto json = measurement_batch_json(std::get<Batch>(parsed), limit);
    if (!json) return BatchError{too_large_text(limit)};
    return std::move(*json);
  } catch (const std::exception& e) {
    return BatchError{e.what()};
  }
}

}  // namespace orvalis::proxy
