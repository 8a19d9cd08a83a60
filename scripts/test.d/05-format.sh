# Every C++ file keeps the one style of .clang-format; run `make format` to apply it.
set -euo pipefail
cd "$ORVALIS_TOP"
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
echo "format: ok"
