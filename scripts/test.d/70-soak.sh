# Short soak of the headless proxy: idle tunnels, steady intercepted traffic and malformed
# requests at once; fails when a steady request fails or lacks its one hit, when the process
# dies, or when its memory does not come back after the load. About two minutes.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export BUILD_DIR=${BUILD_DIR:-$top/build}
SOAK_NO_BUILD=1 timeout 300 "$top/bench/soak" --short
