#!/usr/bin/env bash
# User interface: lint, unit tests, build, browser tests and the new-hit benchmark against the built files.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top/ui"
[ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund
npm run lint
npx vitest run
# scripts/build has built dist/ already in a full run; build it when this step runs alone
[ -f dist/index.html ] || npm run build
npm run test:browser
npm run bench:browser
