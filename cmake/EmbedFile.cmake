# Writes one file's bytes as a C++ array: cmake -DIN=… -DOUT=… -DNAME=… -P EmbedFile.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include <cstddef>
extern const unsigned char ${NAME}[] = {${bytes}};
extern const std::size_t ${NAME}_size = sizeof ${NAME};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
