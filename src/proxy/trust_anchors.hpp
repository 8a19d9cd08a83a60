#pragma once
// The upstream client's built-in trust anchors: the publicly trusted web roots, embedded at build
// time. Neither the system's certificate store nor the proxy's own CA is ever consulted.
#include <kestrine/upstream_client.hpp>

namespace orvalis::proxy {

// Parsed once; every call returns the same set.
const kestrine::TrustAnchors& builtin_trust_anchors();

}  // namespace orvalis::proxy
