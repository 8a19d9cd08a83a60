/*
 * Writes JSON strings and numbers byte for byte as nlohmann's compact dump() writes the same
 * values, straight into a caller's string and under JsonWriter's size limit. string() copies
 * unescaped runs in bulk and escapes the rest through append_json_escape. number() reworks
 * to_chars's shortest scientific form into a plain or exponent layout. append_json_string picks
 * between the writer and a real dump by whether the text is valid UTF-8.
 */
#include "proxy/json_writer.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace orvalis::proxy {

namespace {

// The escape of `c`, a control character, '"' or '\\', as dump() writes it.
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

}  // namespace

void JsonWriter::string(std::string_view s) {
  // Checked once up front for the unescaped length. Each escape adds up to six bytes and is
  // checked only after it is written, so the output can pass the limit by a few bytes before
  // TooLarge is thrown.
  check(s.size());
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged; the caller must supply UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending unescaped run [run, i) before the escape: for a"b this writes a, then
    // \", and the final append writes b.
    out_.append(s.data() + run, i - run);
    run = i + 1;
    append_json_escape(out_, c);
    check(0);
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

void JsonWriter::number(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) {
    raw("null");
    return;
  }
  char sci[32];
  // Shortest round-trip digits in d.ddde±XX form: 100.0 gives "1e+02" and 0.00012 gives "1.2e-04".
  auto res = std::to_chars(sci, sci + sizeof sci, *v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  if (s.front() == '-') {
    out_.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  int exponent = 0;
  // from_chars rejects a leading '+', so that sign is skipped; a '-' is kept and parsed.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  char digits[20];
  std::size_t n = 0;
  // The mantissa without its point; a shortest double has at most 17 significant digits, which
  // fits in 20.
  for (char c : s.substr(0, e))
    if (c != '.') digits[n++] = c;

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out_.append("0.");
      // 0.00012 arrives with exponent -4: "0.", then three zeros, then "12".
      out_.append(static_cast<std::size_t>(-exponent - 1), '0');
      out_.append(digits, n);
    } else {
      std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (n <= whole) {
        out_.append(digits, n);
        out_.append(whole - n, '0');
        // For 100.0 the digits are "1" with three whole places, so the output is "100" followed by
        // ".0".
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
  // The exponent is padded to two digits: 1.5e-7 is written as 1.5e-07.
  if (mag < 10) out_.push_back('0');
  integer(mag);
}

void append_json_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 takes the slower path through a real JSON value, whose dump replaces bad bytes
  // with U+FFFD. Valid text goes through a writer with an unbounded limit, which therefore never
  // throws TooLarge.
  if (!valid_utf8(text)) {
    out.append(dump_json(nlohmann::json(text)));
    return;
  }
  JsonWriter(out, static_cast<std::size_t>(-1)).string(text);
}

}  // namespace orvalis::proxy
