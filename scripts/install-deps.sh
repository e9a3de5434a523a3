#!/usr/bin/env bash
# Installs the Debian packages KivoV2 needs to build, run and test.
# Only missing packages are fetched, so a second run takes seconds.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  qt6-base-dev qt6-base-dev-tools
  # the SVG icon engine that draws the program's pictures (libqt6svg6)
  qt6-svg-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libpulse-dev libtag1-dev zlib1g-dev libfftw3-dev
  libcdio-dev libcdio-paranoia-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  # the fuzz target of the tag reader
  clang libclang-rt-14-dev
  # runtime helpers: encoder, virtual display, session bus, sound server
  lame xvfb xauth dbus dbus-x11 pulseaudio pulseaudio-utils
  # real tools the tests use to make and check files and streams
  sox ffmpeg eyed3 python3-mutagen icecast2 procps
  # a media-player client no one here wrote, for the MPRIS interface
  playerctl
  # the accessibility bus and a screen reader's view of the running windows
  at-spi2-core python3-pyatspi xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
