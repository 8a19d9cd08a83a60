# Fuzzes the batch decoder and the body decoder chain for a bounded time each (ASan + UBSan).
# Fails on a crash, a sanitizer report or a leak. FUZZ_SECONDS sets the time per target.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${BUILD_DIR:-$top/build}-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -DORVALIS_FUZZ=ON -DORVALIS_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_measurement_batch fuzz_body_decode

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in measurement_batch body_decode; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  echo "fuzzing $target for ${seconds}s"
  # New inputs go to the scratch corpus; the committed seeds stay as they are.
  if ! "$build/fuzz/fuzz_$target" "$work/$target/corpus" "$top/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/artifacts/" >"$work/$target/log" 2>&1; then
    echo "fuzz_$target failed:"
    tail -n 60 "$work/$target/log"
    for f in "$work/$target/artifacts/"*; do
      [ -e "$f" ] && echo "input ($(basename "$f")): $(od -An -tx1 -v "$f" | tr -d ' \n' | head -c 2000)"
    done
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$work/$target/log" | tail -n 2
  fi
done
exit $status
