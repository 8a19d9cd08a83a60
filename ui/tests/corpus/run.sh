#!/usr/bin/env bash
# The corpus run: real trackers and independent encoders send hits through the headless proxy to a
# recording origin, in a private network where the collectors' names are loopback; the proxy's
# events then go into the built interface in Chromium, and what every report shows is compared
# with what the origin received. Usage: run.sh BUILD_DIR OUT_DIR (the proxy and ui/dist are built).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
names="app-measurement.com region1.app-measurement.com app-analytics-services.com app-analytics-services-att.com
  acme.sc.omtrdc.net metrics.2o7.net com-acme.collector.snplow.net sp.shop.test www.google-analytics.com ssl.google-analytics.com"

if [ -z "${CORPUS_INSIDE:-}" ]; then
  echo "127.0.0.1 localhost $(echo $names)" > "$out/hosts"
  exec unshare -rnm --propagation private env CORPUS_INSIDE=1 bash -c \
    'mount --bind "$3/hosts" /etc/hosts && ip link set lo up && exec bash "$1" "$2" "$3"' _ "$0" "$build" "$out"
fi

cd "$out"
rm -f origin.jsonl proxy.jsonl shown.json
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# The origin's certificate, for every name, from a CA the proxy is told to trust.
san=$(for n in $names; do printf 'DNS:%s,' "$n"; done)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=corpus-ca \
  -keyout origin-ca.key -out origin-ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=corpus-origin \
  -keyout origin.key -out origin.csr 2>/dev/null
openssl x509 -req -in origin.csr -CA origin-ca.pem -CAkey origin-ca.key -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=%s\n' "${san%,}") -out origin.pem 2>/dev/null

/usr/bin/python3 "$here/origin.py" origin.jsonl origin.pem origin.key > origin.out 2>&1 &
pids+=($!)
"$build/tools/headless-proxy" --config-dir "$out/config" --extra-root "$out/origin-ca.pem" > proxy.jsonl 2> proxy.err &
proxy=$!
pids+=($proxy)
for _ in $(seq 100); do
  grep -q '"event_id":"started"' proxy.jsonl 2>/dev/null && grep -q ready origin.out && break
  sleep 0.05
done
port=$(grep -o '\\"port\\":\\"[0-9]*' proxy.jsonl | head -1 | grep -o '[0-9]*$')
ca=$(find "$out/config" -name 'cert.pem' | head -1)
[ -n "$port" ] && [ -n "$ca" ] || { echo "corpus: the proxy did not start"; cat proxy.err; exit 1; }

# Safe mode stays on, as the proxy starts: the collectors must be intercepted in it.
/usr/bin/python3 "$here/send_python.py" "$port" "$ca" "$here/../../../src/proxy/tests/fixtures"
(cd "$here" && node send-trackers.mjs "$port" "$ca")
# The first SIGINT stops the proxy, the second ends the program.
for _ in $(seq 50); do
  kill -INT "$proxy" 2>/dev/null || break
  sleep 0.1
done
wait "$proxy" || true
echo "corpus: the collectors received $(wc -l < origin.jsonl) requests"

(cd "$here" && node read-reports.mjs "$out/proxy.jsonl" "$out/shown.json" "$out")
/usr/bin/python3 "$here/check.py" "$out/origin.jsonl" "$out/shown.json" "$here/../../../src/proxy/tests/fixtures"
