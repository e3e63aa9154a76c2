#!/usr/bin/env bash
# `cmake --install` from a build folder into a prefix of the user's puts the programs, the
# documentation, the example configuration and the systemd unit in their usual places below it,
# and nothing else; with the prefix /usr the configuration goes to /etc. Run by CTest:
#   install_tree_test.sh BUILD-DIR CMAKE
set -euo pipefail
build="$1"
cmake="$2"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Every file of an install, relative to DIR, one a line with its mode.
listing() { (cd "$1" && find . -type f -printf '%m %P\n' | LC_ALL=C sort); }

expected_tree() {  # PREFIX-RELATIVE SYSCONF (etc below the prefix, or the absolute /etc)
  local etc="$1"
  {
    echo "755 sbin/corvane-control-interface"
    echo "755 sbin/corvane-sc"
    echo "755 bin/corvane-client"
    echo "644 lib/systemd/system/corvane-services.service"
    echo "644 $etc/corvane/cloud-settings.json.example"
    echo "644 share/doc/corvane-control-interface/README.md"
    for doc in "$source_dir"/docs/*.md; do
      echo "644 share/doc/corvane-control-interface/$(basename "$doc")"
    done
  } | LC_ALL=C sort
}

# A prefix of the user's: everything below it, the stand-in cloud, tests and benchmarks not at all.
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}
diff <(expected_tree etc) <(listing "$prefix") || fail "the installed files differ (< expected, > installed)"
"$prefix/sbin/corvane-sc" --help | grep -q "start-auto" || fail "the installed corvane-sc does not run"
grep -qx 'ExecStart=-"'"$prefix"'/sbin/corvane-sc" start-auto' \
  "$prefix/lib/systemd/system/corvane-services.service" ||
  fail "the unit does not start the corvane-sc of this prefix"
# The example carries no key in a usable form: a copy used as it is fails loudly.
if grep -Eq '"[0-9a-f]{40}"' "$prefix/etc/corvane/cloud-settings.json.example"; then
  fail "the example configuration holds a key"
fi

# A system-wide install (the prefix /usr, staged with DESTDIR as a package build does): the
# configuration in /etc, the unit naming /usr/sbin/corvane-sc.
stage="$work/stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}
diff <(expected_tree ../etc | sed 's#^\([0-9]*\) #\1 usr/#; s#usr/\.\./etc#etc#') \
  <(listing "$stage") || fail "the system-wide install differs (< expected, > installed)"
grep -qx 'ExecStart=-"/usr/sbin/corvane-sc" start-auto' \
  "$stage/usr/lib/systemd/system/corvane-services.service" ||
  fail "the system-wide unit does not start /usr/sbin/corvane-sc"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree: all checks passed"
