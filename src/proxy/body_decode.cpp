#include "proxy/body_decode.hpp"

#include <kestrine/decode.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvalis::proxy {

std::optional<kestrine::ProxyError> decode_message_body(kestrine::HeaderMap& headers,
                                                        kestrine::Body& body) {
  if (!headers.contains("Content-Encoding")) return std::nullopt;
  auto length = headers.get("Content-Length");
  const bool empty = length && *length == "0";
  headers.remove("Content-Length");
  // A declared empty body keeps its coding header: there is nothing to decode.
  if (empty) return std::nullopt;

  auto decoded = kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                                   std::move(body));
  if (auto* error = std::get_if<kestrine::ProxyError>(&decoded)) {
    body = kestrine::Body();
    return *error;
  }
  body = std::move(std::get<kestrine::Body>(decoded));
  headers.remove("Content-Encoding");
  return std::nullopt;
}

namespace {

using kestrine::Body;
using kestrine::BodyRead;

// The raw bytes a decoder has taken so far, kept until it has given its first byte; past the
// bound they are dropped and a later failure breaks the body off like any other.
constexpr std::size_t kKeepBound = 1 << 20;

struct RawState {
  Body raw;
  std::string kept;
  bool keeping = true;
  bool raw_failed = false;
};

// The decoder's source: the raw body, keeping what passes through.
class KeepingSource final : public kestrine::BodySource {
 public:
  explicit KeepingSource(std::shared_ptr<RawState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<BodyRead> read() override {
    BodyRead r = co_await state_->raw.read();
    if (r.is_error()) state_->raw_failed = true;
    if (r.is_data() && state_->keeping) {
      if (state_->kept.size() + r.data.size() > kKeepBound) {
        state_->keeping = false;
        state_->kept = std::string();
      } else {
        state_->kept.append(r.data);
      }
    }
    co_return r;
  }

 private:
  std::shared_ptr<RawState> state_;
};

// One chunk given first, then whatever the rest gives.
class PrefixedSource final : public kestrine::BodySource {
 public:
  PrefixedSource(std::string first, Body rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  boost::asio::awaitable<BodyRead> read() override {
    if (!first_given_) {
      first_given_ = true;
      if (!first_.empty()) co_return BodyRead::chunk(first_);
    }
    co_return co_await rest_.read();
  }

 private:
  std::string first_;
  bool first_given_ = false;
  Body rest_;
};

// The rest of the raw body after what the decoder took.
class RawRestSource final : public kestrine::BodySource {
 public:
  explicit RawRestSource(std::shared_ptr<RawState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<BodyRead> read() override { co_return co_await state_->raw.read(); }

 private:
  std::shared_ptr<RawState> state_;
};

}  // namespace

boost::asio::awaitable<std::optional<kestrine::ProxyError>> decode_response_body(
    kestrine::HeaderMap& headers, kestrine::Body& body) {
  if (!headers.contains("Content-Encoding")) co_return std::nullopt;
  std::vector<std::pair<std::string, std::string>> framing;
  for (const auto& f : headers)
    if (kestrine::iequals(f.name, "Content-Encoding") ||
        kestrine::iequals(f.name, "Content-Length"))
      framing.emplace_back(f.name, f.value);
  auto state = std::make_shared<RawState>();
  state->raw = std::move(body);
  auto keeping = std::make_unique<KeepingSource>(state);
  const kestrine::BodySource* undecoded = keeping.get();
  body = Body(std::move(keeping));
  if (auto error = decode_message_body(headers, body)) co_return error;
  if (headers.contains("Content-Encoding") || body.source() == undecoded) {
    // A declared empty body, or "identity" only: nothing was read, the body goes on itself.
    body = std::move(state->raw);
    co_return std::nullopt;
  }

  BodyRead first = co_await body.read();
  if (first.is_data()) {
    state->keeping = false;
    state->kept = std::string();
    body = Body(std::make_unique<PrefixedSource>(std::string(first.data), std::move(body)));
  } else if (first.is_end() || (!state->raw_failed && state->keeping && state->kept.empty())) {
    // Decoded to nothing, or nothing came to decode.
    body = Body();
  } else if (state->raw_failed || !state->keeping) {
    // The raw body itself failed, or what the decoder took is no longer held: broken off.
    body = Body(std::make_unique<PrefixedSource>(std::string(), std::move(body)));
  } else {
    // The decoder failed before its first byte: the response goes on as it came.
    std::string kept = std::move(state->kept);
    state->keeping = false;
    body = Body(std::make_unique<PrefixedSource>(std::move(kept),
                                                 Body(std::make_unique<RawRestSource>(state))));
    for (auto& [name, value] : framing) headers.append(std::move(name), std::move(value));
  }
  co_return std::nullopt;
}

}  // namespace orvalis::proxy
