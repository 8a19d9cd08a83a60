# The assembled application end to end: its own build with the test settings, then both capture
# roads driven through its web view under Xvfb, in a private network namespace.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export BUILD_DIR=${BUILD_DIR:-$top/build}
"$top/tests/e2e/build.sh"
"$top/tests/e2e/run.sh"
echo "e2e: screenshots in $BUILD_DIR/e2e/screenshots"
