/*
 * Gathers shared basics: debug text for ProxyError kinds and HTTP versions, and an ordered,
 * case-insensitive HeaderMap that keeps duplicate fields in arrival order. It also holds the Body
 * reading machinery and the default error hook, which answers every upstream failure with 502.
 */
#include <kestrine/body.hpp>
#include <kestrine/error.hpp>
#include <kestrine/headers.hpp>
#include <kestrine/hooks.hpp>
#include <kestrine/message.hpp>

#include <algorithm>

namespace kestrine {

std::string ProxyError::debug() const {
  switch (kind_) {
    case Kind::Tls:
      return "Tls(" + detail_ + ")";
    case Kind::Network:
      return "Network(" + detail_ + ")";
    case Kind::Decode:
      return "Decode";
    case Kind::Unknown:
      break;
  }
  // Unknown, and any value outside the listed kinds, ends up here.
  return "Unknown";
}

std::string_view debug_text(HttpVersion v) {
  switch (v) {
    case HttpVersion::Http09:
      return "HTTP/0.9";
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      break;
  }
  // Http2 and any unlisted value both yield HTTP/2.0.
  return "HTTP/2.0";
}

// --- HeaderMap --------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Folds only ASCII A-Z by adding 32, so bytes above 127 must match exactly; "Content-Type"
    // equals "content-type".
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void HeaderMap::append(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string value) {
  // Keeps the first matching field in place, overwrites its value and drops every later match;
  // with X:a, Y:b, x:c, set("X","d") leaves X:d, Y:b, and the stored name keeps its original case.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const HeaderField& f) { return iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

std::size_t HeaderMap::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const HeaderField& f) { return iequals(f.name, name); });
  // remove_if packs the kept fields to the front, so the tail length is the number of removed
  // fields; this is 0 when the name is absent.
  auto n = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return n;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  // Returns the first match in insertion order; the view points into fields_ and may dangle once
  // the map is changed.
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

// --- Body -------------------------------------------------------------------------------

namespace {

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  asio::awaitable<BodyRead> read() override {
    if (done_ || data_.empty()) co_return BodyRead::end();
    done_ = true;
    co_return BodyRead::chunk(data_);
  }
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
  // Only an end or an error is latched; data passes through untouched.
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
    // Checked before appending, so exactly limit bytes are accepted and one byte more fails.
    if (out.data.size() + r.data.size() > limit) {
      out.error = "body larger than " + std::to_string(limit) + " bytes";
      break;
    }
    out.data.append(r.data);
  }
  co_return out;
}

// --- Hooks ------------------------------------------------------------------------------

boost::asio::awaitable<Response> HttpHooks::handle_error(RequestContext, UpstreamError) {
  Response r;
  // The default answer to any upstream failure is a bare 502, whatever the error, with no headers
  // or body set here.
  r.status = 502;
  co_return r;
}

}  // namespace kestrine
