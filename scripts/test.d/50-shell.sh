# The shell end to end: the application under Xvfb, driven through WebKitWebDriver, plus the
# updater's dialog on a real display. Runs in a private network namespace when one can be made,
# so nothing the pages or the updater do can leave the machine.
# Both run from the sanitizer build: a bad access in the program fails the run where it happens.
set -euo pipefail
top=${ORVALIS_TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
export ORVALIS_TOP=$top
export BUILD_DIR=${BUILD_DIR:-$top/build}
if [ "${1:-}" != inside ]; then
  source "$top/scripts/sanitizers.sh"
  build_sanitized libs_webshell_tests_dialog_test orvalis orvalis_e2e >/dev/null
  export BUILD_DIR=$sanitize_build ASAN_OPTIONS=$program_asan_options
fi

steps() {
  xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD_DIR/libs/webshell/libs_webshell_tests_dialog_test"
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$top/src/main/tests/application_e2e.py"
}

if [ "${1:-}" = inside ]; then
  ip link set lo up
  # Names are asked of the tests' own recorder, so a lookup of an outside name is seen.
  conf=$(mktemp)
  trap 'rm -f "$conf"' EXIT
  echo "nameserver 127.0.0.1" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  ORVALIS_E2E_NAME_RECORDER=1 steps
elif unshare -rnm true 2>/dev/null; then
  exec unshare -rnm bash "$0" inside
else
  if [ "${CI:-}" = true ]; then
    echo "50-shell: FAILED: CI=true and no private network namespace can be made (unshare -rnm)" >&2
    exit 1
  fi
  # The full interface may reach outside services at start-up, so only the fallback build runs.
  echo "50-shell: no private network namespace here; the plain program's start-up check is left out"
  ORVALIS_E2E_HOST_NETWORK=1 steps
fi
