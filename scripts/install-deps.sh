#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libunity9
  chromium
  xvfb xauth xdotool imagemagick webkit2gtk-driver dbus-daemon
  nginx tinyproxy microsocks vsftpd python3-pyftpdlib busybox
  iproute2 openssl strace
  aria2 axel curl librsvg2-bin bc time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm; take Debian's only when absent.
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
