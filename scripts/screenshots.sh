#!/usr/bin/env bash
# Screenshots of Dokvira's windows with demonstration data, under Xvfb:
#   scripts/screenshots.sh [OUTDIR]     (default build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${1:-$build/screenshots}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target dokvira_shots -j "${JOBS:-2}"
exec xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "$build/station/dokvira_shots" "$out"
