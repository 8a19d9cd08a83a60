# Hits from the vendors' npm trackers and independent encoders, through the headless proxy and
# into the built interface, compared value by value with what the collectors received (about
# 20 s). Uses the proxy and ui/dist that the build made; builds nothing.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${BUILD_DIR:-$top/build}
if [ ! -x "$build/tools/headless-proxy" ] || [ ! -f "$top/ui/dist/index.html" ]; then
  echo "corpus: needs the built headless proxy and ui/dist (scripts/build)"
  exit 1
fi
timeout 300 bash "$top/ui/tests/corpus/run.sh" "$build" "$top/ui/test-results/corpus"
