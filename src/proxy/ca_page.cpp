/*
 * Recognises the CA page's URI, converts the LF-ended certificate into CR LF text, and wraps that
 * text as a 200 HTTP/1.1 attachment.
 */
#include "proxy/ca_page.hpp"

#include <kestrine/headers.hpp>
#include <orvalis/settings.hpp>

namespace orvalis::proxy {

bool is_ca_page(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!kestrine::iequals(uri.substr(0, scheme.size()), scheme)) return false;
  uri.remove_prefix(scheme.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  return kestrine::iequals(uri, settings::ca_host);
}

std::string ca_page_text(std::string_view cert_pem) {
  std::string out;
  // The reserve assumes about one extra CR for every 32 bytes of input.
  out.reserve(cert_pem.size() + cert_pem.size() / 32);
  for (char c : cert_pem) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

kestrine::Response ca_page_response(const std::string& body) {
  kestrine::Response r;
  r.status = 200;
  r.version = kestrine::HttpVersion::Http11;
  r.headers.append("Content-disposition", "attachment; filename=ca-orvalis.pem");
  r.body = kestrine::Body::from_string(body);
  return r;
}

}  // namespace orvalis::proxy
