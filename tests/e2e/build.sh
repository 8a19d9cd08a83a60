#!/usr/bin/env bash
# Builds the application as the end-to-end tests run it, into $BUILD_DIR/e2e: the interface and
# the program with tests/e2e/settings.json over config/settings.json, the scripted adb stand-in
# as its sidecar, and the test origin's CA as the upstream client's only trust anchor.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${BUILD_DIR:-$top/build}/e2e
mkdir -p "$out"

ui_dist="$out/ui-dist"
# The interface is built again only when its sources or the settings changed.
if [ ! -f "$ui_dist/index.html" ] || [ -n "$(find "$top/ui/src" "$top/ui/public" "$top/ui/index.html" \
     "$top/config/settings.json" "$here/settings.json" -newer "$ui_dist/index.html" -print -quit)" ]; then
  [ -d "$top/ui/node_modules" ] || (cd "$top/ui" && npm ci --no-audit --no-fund)
  node "$here/build_ui.mjs" "$top/ui" "$here/settings.json" "$ui_dist"
  touch "$ui_dist/index.html"
fi

# The test origin's CA and its certificate for every name in tests/e2e/hosts; kept while the
# names stay, as the program is built with the CA.
origin="$out/origin"
if [ ! -f "$origin/origin.pem" ] || [ "$here/hosts" -nt "$origin/origin.pem" ]; then
  rm -rf "$origin" && mkdir -p "$origin"
  ( cd "$origin"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 3650 -subj "/O=Orvalis e2e/CN=Test origin CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout origin.key -out origin.csr \
      -subj "/O=Orvalis e2e/CN=Test origin" 2>/dev/null
    names=$(grep -v '^#' "$here/hosts" | awk '{for (i = 2; i <= NF; i++) if ($i != "localhost") print "DNS:" $i}' | sort -u | paste -sd,)
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$names" >origin.ext
    openssl x509 -req -in origin.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile origin.ext -out origin.pem 2>/dev/null )
fi

werror=${ORVALIS_WERROR:-OFF}
[ "${CI:-}" = true ] && werror=ON
# Built with clang and the sanitizers, as the shell's tests run; a folder made by another
# compiler starts afresh.
if [ -f "$out/app/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' "$out/app/CMakeCache.txt"; then
  rm -rf "$out/app"
fi
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$out/app" -DORVALIS_TESTS=OFF -DORVALIS_WERROR=$werror \
  -DORVALIS_SANITIZE=ON \
  -DORVALIS_SETTINGS_OVERRIDE="$here/settings.json" -DORVALIS_UI_DIST="$ui_dist" \
  -DORVALIS_ADB="$here/adb" -DORVALIS_CA_BUNDLE="$origin/ca.pem" ${CMAKE_ARGS:-} >"$out/configure.log" \
  || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/app" --target orvalis -j "${E2E_JOBS:-$(nproc)}"
# The tests need the stand-in, whatever the source tree's binaries/sidecar/ holds.
sidecar=$(readlink -f "$out/app/src/main/binaries/sidecar/adb" || true)
if [ "$sidecar" != "$here/adb" ]; then
  echo "e2e build: the program's sidecar is ${sidecar:-missing}, not the stand-in $here/adb" >&2
  exit 1
fi
