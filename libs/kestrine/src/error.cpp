#include <kestrine/error.hpp>

namespace kestrine {

// Gives the kind's name, with the detail in parentheses only for Tls and Network; any other value
// gives "Unknown".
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
  return "Unknown";
}

}  // namespace kestrine
