#pragma once
// The engine's streaming body: a sequence of byte chunks that can end with an error.
// Bodies are never buffered by the engine; whoever holds a Body pulls its chunks.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

namespace asio = boost::asio;

// One read from a body.
struct BodyRead {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  // Data: the chunk; valid until the next read of the same body or until the body is dropped.
  std::string_view data;
  // Error: what ended the body.
  std::string error;

  static BodyRead chunk(std::string_view d) { return {Kind::Data, d, {}}; }
  static BodyRead end() { return {Kind::End, {}, {}}; }
  static BodyRead failure(std::string message) { return {Kind::Error, {}, std::move(message)}; }

  bool is_data() const { return kind == Kind::Data; }
  bool is_end() const { return kind == Kind::End; }
  bool is_error() const { return kind == Kind::Error; }
};

// What a body reads from. Implementations: a fixed buffer, a connection's incoming message,
// a decoder chain. read() is never called again after it returned End or Error.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // A Data result never carries an empty chunk.
  virtual asio::awaitable<BodyRead> read() = 0;
  // The exact number of bytes still to come, when known in advance.
  virtual std::optional<std::uint64_t> exact_length() const { return std::nullopt; }
};

class Body {
 public:
  // An empty body: the first read gives End.
  Body() = default;
  explicit Body(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
  static Body from_string(std::string data);

  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // The next chunk, End or Error. After End or Error, every further read repeats it.
  asio::awaitable<BodyRead> read();

  // The exact number of bytes still to come, when known (0 for an empty body).
  std::optional<std::uint64_t> exact_length() const;
  // True when the body is known to have no bytes left.
  bool is_end_stream() const;

  // The source, for identity checks (a decoder that was not needed hands back the same body).
  const BodySource* source() const { return source_.get(); }
  // The source while it may still give bytes: a writer that can move them by other means.
  BodySource* live_source() { return finished_ ? nullptr : source_.get(); }

 private:
  std::unique_ptr<BodySource> source_;
  std::optional<BodyRead> finished_;  // End, or the Error that ended it
};

// Reads a whole body into a string. Stops with an Error result when the body fails or when it
// grows past `limit` bytes (the text then says so).
struct CollectedBody {
  std::string data;
  std::optional<std::string> error;
};
asio::awaitable<CollectedBody> collect_body(Body& body,
                                            std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace kestrine
