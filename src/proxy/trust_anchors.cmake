# Writes the upstream client's built-in trust anchors as a C++ table: every certificate of
# Debian's Mozilla bundle, in PEM, embedded in the program. Run as: cmake -DBUNDLE=… -DOUT=… -P
file(READ "${BUNDLE}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"pem(${cert})pem\",\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE}; do not edit.
#include <string_view>

namespace orvalis::proxy::generated {

extern const std::string_view trust_anchor_pems[] = {
${body}};
extern const unsigned trust_anchor_count = ${count};

}  // namespace orvalis::proxy::generated
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
