#pragma once
// Turns a byte stream into text chunk by chunk: a character split across two reads is passed
// on whole with the later one, bytes that are no UTF-8 become U+FFFD.
#include <string>
#include <string_view>

namespace webshell {

class Utf8Stream {
 public:
  std::string feed(std::string_view bytes);
  std::string finish();  // whatever was held back, at the end of the stream

 private:
  std::string held_;
};

// Valid UTF-8 for any bytes, invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace webshell
