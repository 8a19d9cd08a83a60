# Fuzzes every parser of outside input for a bounded time each, on the sanitizer build: the
# decoders of bodies and batches, the HTTP/1 request and response streams, HTTP/2 serving,
# websocket frames, request targets and the tunnel's first bytes. Fails on a crash, a sanitizer
# report, a leak or a broken check. FUZZ_SECONDS sets the time per target (default 60); targets
# run side by side, one per core. Then the framing differential: the listener against an
# independent HTTP/1.1 parser.
set -euo pipefail
export ORVALIS_TOP=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export BUILD_DIR=${BUILD_DIR:-$ORVALIS_TOP/build}
source "$ORVALIS_TOP/scripts/sanitizers.sh"
seconds=${FUZZ_SECONDS:-60}
targets=(measurement_batch body_decode http1_request http1_response http2_server websocket uri
         tunnel_start)
# Built already in a full run (20-sanitize.sh); this builds them when the step runs alone.
build_sanitized "${targets[@]/#/fuzz_}" headless-proxy >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One fuzzer per core at a time: the same CPU time, a fraction of the wall time.
fuzz_one() {
  local target=$1 rc=0
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  # New inputs go to the scratch corpus; the committed seeds stay as they are.
  "$sanitize_build/fuzz/fuzz_$target" "$work/$target/corpus" "$ORVALIS_TOP/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$target/artifacts/" >"$work/$target/log" 2>&1 || rc=$?
  echo $rc >"$work/$target/status"
}
echo "fuzzing ${targets[*]} for ${seconds}s each, $(nproc) at a time"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target/status")" != 0 ]; then
    echo "fuzz_$target failed:"
    tail -n 60 "$work/$target/log"
    for f in "$work/$target/artifacts/"*; do
      [ -e "$f" ] && echo "input ($(basename "$f")): $(od -An -tx1 -v "$f" | tr -d ' \n' | head -c 2000)"
    done
    status=1
  else
    echo "$target: $(grep -E 'stat::number_of_executed_units|cov:' "$work/$target/log" | tail -n 2 | tr '\n' ' ')"
  fi
done

echo "framing differential"
/usr/bin/python3 "$ORVALIS_TOP/tests/framing/differential.py" "$sanitize_build/tools/headless-proxy" \
  || status=1
exit $status
