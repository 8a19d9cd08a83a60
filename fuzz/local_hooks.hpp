#pragma once
// Hooks for the listener targets: every request is read to its end, checked and answered here,
// so nothing goes upstream and no tunnel or relay starts.
#include "http1_support.hpp"

#include <kestrine/hooks.hpp>

#include <string>
#include <vector>

namespace fuzz {

class LocalHooks final : public kestrine::HttpHooks {
 public:
  LocalHooks(std::size_t input_size, bool http1) : input_size_(input_size), http1_(http1) {}

  std::vector<std::string> methods;  // of the requests answered, in order
  std::size_t body_bytes = 0;

  asio::awaitable<kestrine::RequestDecision> handle_request(kestrine::RequestContext,
                                                            kestrine::Request req) override {
    if (http1_) co_await check_reparse(req, /*settled=*/true);
    std::optional<std::uint64_t> announced;
    if (http1_ && !kestrine::detail::transfer_chunked(req.headers))
      announced = kestrine::detail::content_length(req.headers);
    body_bytes += co_await drain_body(req.body, announced);
    FUZZ_CHECK(body_bytes <= input_size_);
    methods.push_back(req.method);
    kestrine::Response r;
    r.status = 200;
    r.body = kestrine::Body::from_string("ok");
    co_return kestrine::Respond{std::move(r)};
  }
  asio::awaitable<bool> decide_interception(kestrine::RequestContext,
                                            const kestrine::Request&) override {
    co_return false;
  }
  asio::awaitable<kestrine::Response> handle_response(kestrine::RequestContext,
                                                      kestrine::Response r) override {
    co_return r;
  }

 private:
  std::size_t input_size_;
  bool http1_;
};

}  // namespace fuzz
