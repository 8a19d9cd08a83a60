#!/usr/bin/env bash
# make install's layout: the program under PREFIX/lib/orvalis with bin/orvalis leading to it, the
# icons in the hicolor theme, and a desktop entry named by the application identifier whose Exec
# and Icon resolve. Usage: install_check.sh BUILD_DIR IDENTIFIER
set -euo pipefail
build=$1 id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install: $*" >&2; exit 1; }
[ -x "$prefix/bin/orvalis" ] || fail "bin/orvalis is not a program"
[ "$(readlink -f "$prefix/bin/orvalis")" = "$(readlink -f "$prefix/lib/orvalis/orvalis")" ] || fail "bin/orvalis leads elsewhere"
png_size() {  # width x height from a PNG's header
  python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "none")' "$1"
}
for size in 32x32 128x128 256x256; do
  icon=$prefix/share/icons/hicolor/$size/apps/$id.png
  [ -f "$icon" ] && [ "$(png_size "$icon")" = "$size" ] || fail "no $size icon"
done
entry=$prefix/share/applications/$id.desktop
[ -f "$entry" ] || fail "no $id.desktop"
grep -qx "Exec=$prefix/bin/orvalis" "$entry" || fail "Exec does not name the prefix's program"
grep -qx "Icon=$id" "$entry" || fail "Icon is not the identifier"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
echo "install: ok"
