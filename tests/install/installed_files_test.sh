#!/usr/bin/env bash
# Installs the build under a temporary prefix and uses only what was
# installed: a C client through pkg-config and through find_package,
# kdmtool, and the Python package, none with LD_LIBRARY_PATH.
#   installed_files_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
here=$2/tests/install
work=$(mktemp -d /tmp/kdm-install-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH KALDOMERIS_LIBDIR PYTHONPATH
# No grep -q behind a pipe: under pipefail the writer's SIGPIPE, when grep
# stops reading early, would fail the check at random.

for component in runtime dev tools python; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
for f in lib/libkdmdbi.so.3 lib/libkdmdci.so.1 include/kdmdbi.h include/kdmdci.h \
         lib/pkgconfig/kdmdbi.pc lib/cmake/KdmDBI/KdmDBIConfig.cmake bin/kdmtool; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ "$(readlink "$prefix/lib/libkdmdbi.so.3")" = libkdmdbi.so.3.1.0 ] || { echo "soname link"; exit 1; }

echo "--- pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir kdmdbi)
# shellcheck disable=SC2046
cc "$here/client/client.c" -o "$work/client-pc" $(pkg-config --cflags --libs kdmdbi kdmdci) \
  -Wl,-rpath,"$libdir"
"$work/client-pc"
ldd "$work/client-pc" | grep "$prefix" >/dev/null || { echo "client-pc does not use the installed library"; exit 1; }

echo "--- find_package"
cmake -S "$here/client" -B "$work/client-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/client-build" >/dev/null
"$work/client-build/client"

echo "--- programs"
"$prefix/bin/kdmtool" --help >/dev/null
ldd "$prefix/bin/kdmtool" | grep libkdmdbi | grep "$prefix" >/dev/null || { echo "kdmtool does not use the installed library"; exit 1; }

echo "--- python"
PYTHONPATH=$prefix/lib/python3/dist-packages python3 - "$prefix" <<'PY'
import os, sys
import kaldomeris
from kaldomeris import _native
lib = _native.dbi()
assert os.path.realpath(lib._name).startswith(os.path.realpath(sys.argv[1])), lib._name
assert kaldomeris.__file__.startswith(sys.argv[1]), kaldomeris.__file__
print("python ok:", lib._name)
PY
echo "installed files: ok"
