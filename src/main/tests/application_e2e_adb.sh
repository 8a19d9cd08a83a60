#!/bin/sh
# Stand-in for the Android Debug Bridge in end-to-end tests.
case "$1" in
  echo-args) shift; for a in "$@"; do printf '%s\n' "$a"; done ;;
  fail) echo "to stderr" >&2; exit 3 ;;
  cat) exec cat ;;
  stream) i=0; while [ $i -lt 3 ]; do echo "line $i"; i=$((i+1)); sleep 0.1; done; echo "done" >&2 ;;
  sleep) exec sleep 60 ;;
  *) echo "adb stand-in: $*" ;;
esac
