/*
 * Builds the embedded trust anchor set once from a generated array of PEM texts, during the first
 * call's static initialization, and returns that same set on every call.
 */
#include "proxy/trust_anchors.hpp"

#include <string_view>

namespace orvalis::proxy {

namespace generated {
extern const std::string_view trust_anchor_pems[];
extern const unsigned trust_anchor_count;
}  // namespace generated

const kestrine::TrustAnchors& builtin_trust_anchors() {
  static const kestrine::TrustAnchors anchors = [] {
    kestrine::TrustAnchors a;
    for (unsigned i = 0; i < generated::trust_anchor_count; ++i)
      a.add_pem(generated::trust_anchor_pems[i]);
    return a;
  }();
  return anchors;
}

}  // namespace orvalis::proxy
