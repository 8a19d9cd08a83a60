#pragma once
// The CA page: where a phone downloads the proxy's CA certificate, through the proxy itself.
#include <kestrine/message.hpp>

#include <string>
#include <string_view>

namespace orvalis::proxy {

// http:// and the CA host, with or without a final "/"; scheme and host compare without regard
// to ASCII case.
bool is_ca_page(std::string_view uri);

// The CA certificate as the CA page serves it: CR LF line ends, none after the last line.
std::string ca_page_text(std::string_view cert_pem);

// The page's answer, `body` (made by ca_page_text) as an attachment.
kestrine::Response ca_page_response(const std::string& body);

}  // namespace orvalis::proxy
