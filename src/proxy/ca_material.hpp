#pragma once
// The installation's CA: an EC P-256 key (PKCS#8 PEM) and a CA certificate for it, kept in the
// user's configuration directory and made on the first start.
#include <filesystem>
#include <string>

namespace orvalis::proxy {

struct CaMaterial {
  std::string key_pem;   // the key file's text; never logged
  std::string cert_pem;  // LF line ends, none after the last line
};

// $XDG_CONFIG_HOME/orvalis when that is an absolute path, else ~/.config/orvalis.
std::filesystem::path default_config_dir();

// A new key and a self-signed CA certificate for it.
CaMaterial generate_ca_material();

// The CA in `config_dir`/ca/ (key.pem readable by the user alone, cert.pem). When that folder is
// missing, a new CA is made in a private temporary folder and moved into place in one rename, so
// a crash never leaves half of it; when another process wins that race, its CA is used.
// Throws std::runtime_error when the CA can be neither read nor made. Files that exist but
// cannot be read come back empty (the start-up then reports them as unparsable).
CaMaterial load_or_create_ca_material(const std::filesystem::path& config_dir);

}  // namespace orvalis::proxy
