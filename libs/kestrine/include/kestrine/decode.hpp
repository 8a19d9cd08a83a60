#pragma once
// Undoing the content codings a message's Content-Encoding header names. Decoding streams: the
// chain is built at once and does its work while the returned body is read.
#include <kestrine/body.hpp>
#include <kestrine/error.hpp>
#include <kestrine/headers.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <variant>

namespace kestrine {

// The codings to undo, the one applied last first: the Content-Encoding values from the last
// header line up, each split at its commas from the right, every piece trimmed of Unicode white
// space. Lazy and forward-only; the tokens are views into the header map's values and stay valid
// while the map is not changed.
class ContentEncodingTokens {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    std::string_view operator*() const { return *current_; }
    iterator& operator++() {
      current_ = tokens_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    friend class ContentEncodingTokens;
    explicit iterator(ContentEncodingTokens* tokens) : tokens_(tokens), current_(tokens->next()) {}
    ContentEncodingTokens* tokens_ = nullptr;
    std::optional<std::string_view> current_;
  };

  explicit ContentEncodingTokens(const HeaderMap& headers);

  // The next token; nothing once every value is used up.
  std::optional<std::string_view> next();

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const HeaderField* first_;
  const HeaderField* cursor_;  // the fields before it are still to be looked at
  std::string_view rest_;      // what is left of the value being split
  bool splitting_ = false;
};

inline ContentEncodingTokens content_encoding_tokens(const HeaderMap& headers) {
  return ContentEncodingTokens(headers);
}

// Either a body or the error that stopped the decoder chain from being built.
using DecodedBody = std::variant<Body, ProxyError>;

// Builds the decoder chain for `tokens` over `body` without reading any of it. "identity" is
// skipped; with no decoder needed the body itself comes back. Any token other than "identity",
// "br", "gzip", "x-gzip", "deflate" and "zstd" (compared exactly) gives ProxyError Decode, and
// the body is dropped with the decoders built so far; so does a chain of more than 8 codings
// (identity not counted). Corrupt or cut-off coded data shows up
// later as a read error of the decoded body, after the data decoded up to there; a zstd frame
// cut short simply ends. Each decoder undoes one gzip member or zstd frame and reads no further.
// The decoded body yields chunks of at most 4096 bytes.
DecodedBody decode_content_encoding(ContentEncodingTokens tokens, Body body);

}  // namespace kestrine
