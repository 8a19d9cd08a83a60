/*
 * Wraps body sources behind Body, which latches its first end or error so that every later read
 * repeats it without touching the source. It also offers a string-backed source and collect_body,
 * which gathers a whole body under a byte limit.
 */
#include <kestrine/body.hpp>

namespace kestrine {

namespace {

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  asio::awaitable<BodyRead> read() override {
    if (done_ || data_.empty()) co_return BodyRead::end();
    done_ = true;
    co_return BodyRead::chunk(data_);
  }
  // Reports the full size until the single chunk has been handed out, then 0.
  std::optional<std::uint64_t> exact_length() const override { return done_ ? 0 : data_.size(); }

 private:
  std::string data_;
  bool done_ = false;
};

}  // namespace

Body Body::from_string(std::string data) {
  if (data.empty()) return Body();
  return Body(std::make_unique<StringSource>(std::move(data)));
}

asio::awaitable<BodyRead> Body::read() {
  if (finished_) co_return *finished_;
  if (!source_) {
    finished_ = BodyRead::end();
    co_return *finished_;
  }
  BodyRead r = co_await source_->read();
  // Data chunks pass through; only an end or an error is latched, so the source is never read
  // again after it finishes.
  if (!r.is_data()) finished_ = r;
  co_return r;
}

std::optional<std::uint64_t> Body::exact_length() const {
  if (finished_ || !source_) return 0;
  return source_->exact_length();
}

bool Body::is_end_stream() const {
  auto n = exact_length();
  return n && *n == 0;
}

asio::awaitable<CollectedBody> collect_body(Body& body, std::size_t limit) {
  CollectedBody out;
  // Grown with what arrives: a declared length is the sender's word, not memory to set aside.
  for (;;) {
    BodyRead r = co_await body.read();
    if (r.is_end()) break;
    if (r.is_error()) {
      out.error = std::move(r.error);
      break;
    }
    // Checked before appending, so a body of exactly limit bytes fits: with limit 10, 6 bytes held
    // plus 5 arriving fails.
    if (out.data.size() + r.data.size() > limit) {
      out.error = "body larger than " + std::to_string(limit) + " bytes";
      break;
    }
    out.data.append(r.data);
  }
  co_return out;
}

}  // namespace kestrine
