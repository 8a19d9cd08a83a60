# Writes OUT, a C++ file holding the certificates of the PEM bundle IN as one text.
file(READ "${IN}" pem)
if(NOT pem MATCHES "BEGIN CERTIFICATE")
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
# Raw string literals have a length limit per piece in some compilers: split per certificate.
string(REPLACE "-----END CERTIFICATE-----" "-----END CERTIFICATE-----)PEM\"\nR\"PEM(" pem "${pem}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace orvalis::proxy {\nextern const std::string_view builtin_roots_pem;\nconst std::string_view builtin_roots_pem =\nR\"PEM(${pem})PEM\";\n}  // namespace orvalis::proxy\n")
