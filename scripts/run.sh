#!/usr/bin/env bash
# Installs what is missing, builds everything, starts kdmrecorder on
# 127.0.0.1 with its demonstration database and a demonstration account,
# and starts Dokvira ready to log in. Closing Dokvira stops the service.
#   scripts/run.sh                 the station against the demonstration recorder
#   scripts/run.sh kdmtool ARGS    kdmtool instead, while the recorder runs
#   scripts/run.sh python3 ARGS    Python with the kaldomeris package, the same way
set -euo pipefail
cd "$(dirname "$0")/.."

mode=dokvira
case "${1:-}" in
  kdmtool | python3) mode=$1; shift ;;
esac
# Said before the long install and build, not after.
if [ $mode = dokvira ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "dokvira: no display; start it on an X display or under a virtual one: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

"$PWD/scripts/install-deps.sh"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

user=operator
password=kdm-demo
data=${XDG_DATA_HOME:-$HOME/.local/share}/kaldomeris

# The station's own settings for the demonstration: the recorder on this
# machine, the operator's name and the document-check event type preset,
# kept apart from the settings of a real installation.
config="$data/dokvira-demo"
mkdir -p "$config/Dokvira"
if [ ! -f "$config/Dokvira/Dokvira.conf" ]; then
  cat >"$config/Dokvira/Dokvira.conf" <<EOF
[General]
DefaultUsername=$user
DefaultHostname=127.0.0.1
EventTypeID=0
EOF
fi

# The station sends the MD5 text of the typed password, as recorders keep it.
stored=$(printf '%s' "$password" | md5sum | cut -c1-32)
coproc RECORDER { exec build/recorder/kdmrecorder --address 127.0.0.1 --account "$user:$stored"; }
recorder_pid=$RECORDER_PID
stop_recorder() {
  if kill -0 "$recorder_pid" 2>/dev/null; then
    echo QUIT >&"${RECORDER[1]}" 2>/dev/null || true
    wait "$recorder_pid" 2>/dev/null || true
  fi
}
trap stop_recorder EXIT

# The first line says whether it listens: READY, or ERROR with the reason.
if ! read -r -t 120 first <&"${RECORDER[0]}"; then
  echo "kdmrecorder did not start" >&2
  exit 1
fi
case "$first" in
  READY*) ;;
  *) echo "kdmrecorder: $first" >&2; exit 1 ;;
esac
echo "kdmrecorder serves the demonstration database on 127.0.0.1" >&2
echo "log in as user '$user' with password '$password'" >&2

status=0
case $mode in
  kdmtool) build/tools/kdmtool "${@:-version}" || status=$? ;;
  python3)
    PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" \
      KALDOMERIS_LIBDIR="$PWD/build/dblib:$PWD/build/piclib" python3 "$@" || status=$? ;;
  *) XDG_CONFIG_HOME="$config" build/station/dokvira || status=$? ;;
esac
exit $status
