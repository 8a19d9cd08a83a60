# Native unit and integration tests.
set -euo pipefail
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600
