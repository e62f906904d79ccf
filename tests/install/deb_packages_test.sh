#!/usr/bin/env bash
# Builds the Debian packages, installs them with apt, runs the installed
# programs (Debian's own python3 for the package), and removes them again: nothing of them may remain. Needs root
# (exit 77, shown as skipped, otherwise).
#   deb_packages_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing Debian packages needs root"
  exit 77
fi
if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
  echo "skipped: no apt-get or dpkg here"
  exit 77
fi
work=$(mktemp -d /tmp/kdm-deb-test-XXXXXX)
packages=(libkaldomeris3 libkaldomeris-dev kaldomeris-tools python3-kaldomeris dokvira)
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: $p is installed on this machine already"
    exit 77
  fi
done

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
mapfile -t debs < <(ls "$work"/*.deb)
[ "${#debs[@]}" -ge 4 ] || { echo "expected the packages, found: ${debs[*]}"; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null

/usr/bin/kdmtool --help | grep "usage: kdmtool" >/dev/null
/usr/bin/python3 -c "import kaldomeris, kaldomeris._native as n; n.dbi(); n.dci(); print('python ok')"
pkg-config --modversion kdmdbi
installed=$(dpkg -L "${packages[@]}" 2>/dev/null | grep -E '^/usr/(bin|lib|include)/.+\.|/usr/bin/' | sort -u)

DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "${packages[@]}" >/dev/null
left=0
for f in $installed; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then
    echo "left behind: $f"
    left=1
  fi
done
[ $left -eq 0 ]
echo "Debian packages: installed, ran and removed cleanly"
