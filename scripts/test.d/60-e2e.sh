# The assembled application end to end: its own build with the test settings (a sanitizer
# build, so a bad access fails the run where it happens), then both capture roads driven
# through its web view under Xvfb, in a private network namespace.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export BUILD_DIR=${BUILD_DIR:-$top/build}
export ORVALIS_TOP=$top
source "$top/scripts/sanitizers.sh"
export ASAN_OPTIONS=$program_asan_options
"$top/tests/e2e/build.sh"
"$top/tests/e2e/run.sh"
echo "e2e: screenshots in $BUILD_DIR/e2e/screenshots"
