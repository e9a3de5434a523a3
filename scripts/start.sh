#!/usr/bin/env bash
# Installs what is missing, builds and starts KivoV2. Without a sound server
# it starts the user's PulseAudio; without a display it starts a virtual one
# (Xvfb); without a session bus it starts one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
program="$PWD/${KIVO_BUILD_DIR:-build}/src/KivoV2"

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

# Without a sound server the program starts into a warning and plays nothing:
# start the user's PulseAudio (as root too, where it only warns) when it is
# installed and no server answers. A server the user named is left to them.
sound_server_answers() {
  if command -v pactl >/dev/null; then
    timeout 5 pactl info >/dev/null 2>&1
  else
    pulseaudio --check >/dev/null 2>&1
  fi
}
if [ -z "${PULSE_SERVER:-}" ] && command -v pulseaudio >/dev/null && ! sound_server_answers; then
  echo "No sound server answers: starting PulseAudio for $(id -un)"
  pulseaudio --start >/dev/null 2>&1 || true
  for _ in $(seq 50); do sound_server_answers && break; sleep 0.1; done
  sound_server_answers || echo "PulseAudio did not start: KivoV2 runs without sound"
fi

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  echo "No display found: KivoV2 runs on the virtual display $DISPLAY"
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  dbus-run-session -- "$program"
else
  "$program"
fi
