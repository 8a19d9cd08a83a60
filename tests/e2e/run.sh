#!/usr/bin/env bash
# Runs the end-to-end tests (tests/e2e/e2e.py; arguments go to unittest) in a private network and
# mount namespace, so nothing the application or the simulated phone does can leave the machine:
# loopback; one stand-in Wi-Fi interface whose default route leads nowhere (the set-up page shows
# its address as the proxy server); /etc/hosts mapping the phone's analytics hosts to the test
# origin on loopback; a resolver that answers nothing else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = inside ]; then
  shift
  ip link set lo up
  if ip link add e2e0 type veth peer name e2e1 2>/dev/null; then
    ip addr add 10.77.0.2/24 dev e2e0
    ip link set e2e0 up
    ip link set e2e1 up
    ip route add default via 10.77.0.1
    export ORVALIS_E2E_WIFI_ADDR=10.77.0.2
  fi
  etc=$(mktemp -d)
  trap 'rm -rf "$etc"' EXIT
  cp "$here/hosts" "$etc/hosts"
  echo "nameserver 127.0.0.1" >"$etc/resolv.conf"
  mount --bind "$etc/hosts" /etc/hosts
  mount --bind "$etc/resolv.conf" /etc/resolv.conf
  # The interface's usage beacons go to the test origin over HTTPS: the web view trusts its CA here.
  ca="${BUILD_DIR:-$here/../../build}/e2e/origin/ca.pem"
  if [ -f "$ca" ]; then
    cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$etc/ca-certificates.crt"
    mount --bind "$etc/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
  fi
  # Bounded: a hung window or driver must not hold up the whole test run.
  timeout --kill-after=15 "${E2E_TIMEOUT:-480}" \
    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$here/e2e.py" "$@"
  exit $?
fi

# A process namespace of its own as well, where it can be made: whatever a test leaves running
# (a driver, the program, a device-log stream) ends with it.
for ns in "-rnmpf --mount-proc" "-rnm"; do
  # shellcheck disable=SC2086
  if unshare $ns true 2>/dev/null; then exec unshare $ns bash "$0" inside "$@"; fi
done
echo "e2e: SKIPPED: no private network and mount namespace can be made here (unshare -rnm);"
echo "e2e: the application would reach the real analytics hosts, so it is not started."
# In CI that is a failure: a run that tested nothing must not pass.
[ "${CI:-}" = true ] && { echo "e2e: FAILED: CI=true and the end-to-end run cannot be made" >&2; exit 1; }
exit 0
