#!/usr/bin/env bash
# Installs the Debian packages that Tavrin builds, runs and tests with; only what is missing.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail

want=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qt6-pdf-dev libqt6pdf6 libqt6svg6 qt6-qpa-plugins libgl-dev libxkbcommon-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools gstreamer1.0-pulseaudio
  gstreamer1.0-x
  zlib1g-dev libpulse-dev libssl-dev libasound2-dev libcairo2-dev
  xvfb xauth fonts-dejavu-core
  xdg-utils  # xdg-open for links and folders, xdg-email for report mails
  fonts-noto-cjk  # glyphs for the Japanese UI
  tzdata  # the time zones of the clock settings
)
if [ "${1:-run}" = test ]; then
  want+=(
    clang-14 libclang-rt-14-dev lld-14 libbenchmark-dev libxcb1-dev
    pulseaudio pulseaudio-utils jq sox ffmpeg ghostscript chrony
    zip unzip socat xdotool
    openbox  # a window manager on the tests' own X servers, for window stacking
    dbus-daemon  # the test run's own session bus
    python3 openssl  # loopback HTTP(S) servers of the network tests
    alsa-utils  # aplaymidi for the MIDI test on machines with a sequencer
    gstreamer1.0-plugins-base-apps  # gst-play-1.0, the peer of the desk cost benchmark
    stress-ng  # the loaded rounds of the air-under-load benchmark
    lame  # MP3s with the encoder's own gapless tag, beside those of ffmpeg's muxer
  )
fi

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "${status:0:2}" = "ii" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
