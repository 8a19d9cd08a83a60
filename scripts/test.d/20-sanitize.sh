# The native tests once more, on the sanitizer build (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, leaks checked at exit): the first bad access or undefined operation
# fails the test that made it, with the place it happened. Tests of memory figures skip
# themselves there; the plain build's run (10-ctest.sh) has them, and the shipped compiler's code.
set -euo pipefail
export ORVALIS_TOP=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export BUILD_DIR=${BUILD_DIR:-$ORVALIS_TOP/build}
source "$ORVALIS_TOP/scripts/sanitizers.sh"
build_sanitized
cd "$sanitize_build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
