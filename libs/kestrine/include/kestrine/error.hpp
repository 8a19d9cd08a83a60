#pragma once
#include <string>
#include <utility>

namespace kestrine {

// The engine's error kinds, in their declared order.
class ProxyError {
 public:
  enum class Kind { Tls, Network, Decode, Unknown };

  static ProxyError tls(std::string detail) { return {Kind::Tls, std::move(detail)}; }
  static ProxyError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
  static ProxyError decode() { return {Kind::Decode, {}}; }
  static ProxyError unknown() { return {Kind::Unknown, {}}; }

  Kind kind() const { return kind_; }
  // The carried error's debug text (empty for Decode and Unknown).
  const std::string& detail() const { return detail_; }
  // "Tls(…)", "Network(…)", "Decode", "Unknown".
  std::string debug() const;

 private:
  ProxyError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kestrine
