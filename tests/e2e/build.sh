#!/usr/bin/env bash
# Builds the application as the end-to-end tests run it, into $BUILD_DIR/e2e: the interface and
# the program with tests/e2e/settings.json over config/settings.json, the scripted adb stand-in
# as its sidecar and the test origin's CA (written by the tests) as an extra upstream root.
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

werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$top" -B "$out/app" -DORVALIS_TESTS=OFF -DORVALIS_WERROR=$werror \
  -DORVALIS_SETTINGS_OVERRIDE="$here/settings.json" -DORVALIS_UI_DIST="$ui_dist" \
  -DORVALIS_ADB="$here/adb" -DORVALIS_TEST_UPSTREAM_ROOTS="$out/origin-ca.pem" >"$out/configure.log" \
  || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/app" --target orvalis -j "${E2E_JOBS:-$(nproc)}"
