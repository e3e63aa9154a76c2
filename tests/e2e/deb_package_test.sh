#!/usr/bin/env bash
# The Debian package CPack builds from a build folder installs into a private root with its files
# where they belong, and its removal and purge leave that root exactly as it was, the files the
# service wrote there included, while what other programs keep there stays. The machine's own
# package database is never used (every dpkg call names the root). Run by CTest (77: skipped):
#   deb_package_test.sh BUILD-DIR CMAKE CPACK
set -euo pipefail
build="$1"
cpack="$3"
package=corvane-control-interface
for tool in dpkg dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (Debian packages dpkg and dpkg-dev; ./dev deps installs them)"
    exit 77
  fi
done
# dpkg wants to be root to set owners; fakeroot lends that to another user.
if [ "$(id -u)" -ne 0 ]; then
  if command -v fakeroot >/dev/null && [ -z "${FAKEROOTKEY:-}" ]; then
    exec fakeroot -- "$0" "$@"
  fi
  echo "skipped: dpkg needs root or fakeroot"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
on_host_installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q " installed$"; }
host_had_it=no
on_host_installed && host_had_it=yes

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb="$(ls "$work"/out/*.deb)"
dpkg-deb -f "$deb" Package | grep -qx "$package" || fail "the package is not named $package"
dpkg-deb -f "$deb" Depends | grep -q "libc6" || fail "dependencies were not found: $(dpkg-deb -f "$deb" Depends)"

# The root: an empty package database, /run as every machine has it, and what another program
# keeps in the shared folders.
root="$work/root"
mkdir -p "$root/run"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
mkdir -p "$root/etc/corvane/services" "$root/var/lib/Velmora/Other Product"
echo "BinaryPathName=/opt/other/run" >"$root/etc/corvane/services/Other.conf"
echo "kept" >"$root/var/lib/Velmora/Other Product/data"

# Everything outside the package database with type, mode, owner, size and contents; the
# database itself is compared by what it says.
listing() {
  (cd "$root" && find . -path ./var/lib/dpkg -prune -o -printf '%y %m %U:%G %s %P\n' |
    LC_ALL=C sort)
  (cd "$root" && find . -path ./var/lib/dpkg -prune -o -type f -print0 | LC_ALL=C sort -z |
    xargs -0 -r md5sum)
}
listing >"$work/before"
# Chroot-less scripts see the root in DPKG_ROOT, so no shell is needed inside it; the programs
# the package needs are the machine's, which dpkg does not know inside the root.
in_root() { dpkg --root="$root" --force-script-chrootless --force-depends "$@"; }

in_root -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}
for file in usr/sbin/corvane-control-interface usr/sbin/corvane-sc usr/bin/corvane-client; do
  [ -x "$root/$file" ] || fail "$file is not installed as a program"
done
for file in usr/share/doc/$package/README.md usr/share/doc/$package/platform.md \
  usr/lib/systemd/system/corvane-services.service etc/corvane/cloud-settings.json.example; do
  [ -f "$root/$file" ] || fail "$file is not installed"
done
[ ! -e "$root/usr/bin/corvane-cloud" ] || fail "the stand-in cloud is in the package"
grep -qx 'ExecStart=-"/usr/sbin/corvane-sc" start-auto' \
  "$root/usr/lib/systemd/system/corvane-services.service" ||
  fail "the unit does not start /usr/sbin/corvane-sc"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' "$package" |
  grep -q "^ /etc/corvane/cloud-settings.json.example " || fail "the example configuration is no conffile"
"$root/usr/sbin/corvane-sc" --help >/dev/null || fail "the installed corvane-sc does not run"

# What the service and its manager write while they run on that machine.
export CORVANE_ROOT="$root"
"$root/usr/sbin/corvane-sc" create CorvaneControlInterface \
  binPath= '"/usr/sbin/corvane-control-interface"' >/dev/null
unset CORVANE_ROOT
mkdir -p "$root/var/lib/Velmora/CORVANE Service" \
  "$root/var/lib/Velmora/CORVANE Download Service/Prepare"
echo "log" >"$root/var/lib/Velmora/CORVANE Service/Corvane.Driver.log"
echo "zip" >"$root/var/lib/Velmora/CORVANE Download Service/Prepare/package.zip"
install -m 0600 /dev/null "$root/etc/corvane/cloud-settings.json"

# Removal takes the programs and keeps the configuration.
in_root -r "$package" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}
[ ! -e "$root/usr/sbin/corvane-sc" ] || fail "removal left the programs"
for file in etc/corvane/cloud-settings.json.example etc/corvane/cloud-settings.json \
  etc/corvane/services/CorvaneControlInterface.conf; do
  [ -f "$root/$file" ] || fail "removal took the configuration $file"
done

# Purging takes the rest, and the root is as it was.
in_root -P "$package" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}
listing >"$work/after"
diff "$work/before" "$work/after" || fail "the root differs after the purge (< before, > after)"
[ ! -s "$root/var/lib/dpkg/status" ] || fail "the root's package database still lists the package"
if ls "$root/var/lib/dpkg/info/$package".* >/dev/null 2>&1; then
  fail "the root's package database keeps files of the package"
fi
if [ "$host_had_it" = no ] && on_host_installed; then
  fail "the package was installed on the machine itself"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "deb package: all checks passed"
