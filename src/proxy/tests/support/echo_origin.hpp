#pragma once
// An HTTP/1.1 origin server on 127.0.0.1 that answers every request with a JSON description of
// what it received, so tests can see exactly what the proxy forwarded. A target that starts with
// "/sink" has its body counted, not kept, so uploads of any size cost it nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::test {

class EchoOrigin {
 public:
  EchoOrigin();
  ~EchoOrigin();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace orvalis::test
