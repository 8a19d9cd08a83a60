#!/usr/bin/env bash
# User interface: unit tests, build, browser tests against the built files.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top/ui"
[ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund
npx vitest run
[ -f dist/index.html ] || npm run build
if [ -f tests/browser/run.mjs ]; then npm run test:browser; fi
