#!/usr/bin/env bash
# The installed systemd unit passes `systemd-analyze verify`, also below a prefix whose name needs
# quoting, and its commands do the job: ExecStart starts the automatic services of the service
# manager and no other, ExecStop stops them. Run by CTest (exit 77: skipped):
#   systemd_unit_test.sh BUILD-DIR CMAKE
set -euo pipefail
build="$1"
cmake="$2"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing (Debian package systemd; ./dev deps installs it)"
  exit 77
fi
work="$(mktemp -d)"
root="$work/root"
cleanup() {
  # Whatever a failed check left running ends here.
  for state in "$root"/run/corvane/services/*.state; do
    [ -f "$state" ] || continue
    pid="$(sed -n 's/^Pid=//p' "$state")"
    [ "${pid:-0}" -gt 0 ] && kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Blanks and '%' in the prefix must be quoted in the unit, or systemd reads another program.
prefix="$work/a prefix%1"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}
unit="$prefix/lib/systemd/system/corvane-services.service"
# verify exits 0 on mere warnings (an unknown key, a bad value), so any output is a failure too.
if ! (cd "$work" && systemd-analyze verify "$unit") >"$work/verify.log" 2>&1 ||
  [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify complains about the unit"
fi

# A command line of the unit as systemd runs it: the quoted program ("%%" is a '%'), then its
# arguments; a leading '-' only lets the command fail.
run_unit_command() {  # KEY
  local line program args
  line="$(sed -n "s/^$1=-\{0,1\}//p" "$unit")"
  program="$(printf '%s' "$line" | sed 's/^"\([^"]*\)".*/\1/; s/%%/%/g')"
  args="${line#\"*\" }"
  # shellcheck disable=SC2086  # the arguments are plain words
  CORVANE_ROOT="$root" "$program" $args
}

export CORVANE_ROOT="$root"
sc="$prefix/sbin/corvane-sc"
mkdir -p "$root"
"$sc" create Auto binPath= '/bin/sleep 300' start= auto >/dev/null
"$sc" create Demand binPath= '/bin/sleep 300' start= demand >/dev/null
run_unit_command ExecStart >"$work/start.log" 2>&1 || fail "ExecStart failed: $(cat "$work/start.log")"
"$sc" query Auto | grep -q "4  RUNNING" || fail "ExecStart did not start the automatic service"
"$sc" query Demand | grep -q "1  STOPPED" || fail "ExecStart started a service on demand"
"$sc" start Demand >/dev/null
run_unit_command ExecStop >"$work/stop.log" 2>&1 || fail "ExecStop failed: $(cat "$work/stop.log")"
for name in Auto Demand; do
  "$sc" query "$name" | grep -q "1  STOPPED" || fail "ExecStop did not stop $name"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "systemd unit: all checks passed"
