# Writes the upstream client's built-in trust anchors as a C++ table: every certificate of the
# Mozilla set that Debian ships (one .crt file each in a folder, or one PEM bundle), in PEM,
# embedded in the program. Run as: cmake -DBUNDLE=<folder or file> -DOUT=… -P
if(IS_DIRECTORY "${BUNDLE}")
  file(GLOB files "${BUNDLE}/*.crt")
  list(SORT files)
  set(bundle "")
  foreach(f IN LISTS files)
    file(READ "${f}" text)
    string(APPEND bundle "${text}\n")
  endforeach()
else()
  file(READ "${BUNDLE}" bundle)
endif()
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
message(STATUS "Built-in trust anchors: ${count} certificates from ${BUNDLE}")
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
