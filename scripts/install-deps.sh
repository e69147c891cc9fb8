#!/usr/bin/env bash
# Installs everything Brevindo needs to build and run on Debian 12; with --test also what
# the test suite needs. Idempotent: packages already present are skipped.
set -euo pipefail

WITH_TESTS=0
WITH_BENCH=0
WITH_PACKAGE_CHECK=0
for arg in "$@"; do
  case "$arg" in
    --test) WITH_TESTS=1 ;;
    --bench) WITH_BENCH=1 ;;
    --package-check) WITH_PACKAGE_CHECK=1 ;;
  esac
done

PKGS=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools libqt6concurrent6 qt6-httpserver-dev qt6-pdf-dev
  qt6-image-formats-plugins qt6-declarative-dev qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtqml
  nlohmann-json3-dev zlib1g-dev libdeflate-dev libsqlite3-dev libzip-dev libssl-dev libudev-dev libcups2-dev
  fonts-inter fonts-material-design-icons-iconfont fonts-noto-color-emoji
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
)

# Only the tests use these: independent decoders and renderers (unzip reads the log export), network namespaces, a
# real mDNS daemon to check interoperability with, the checkers of the Debian package
# (systemd-analyze, desktop-file-validate), an emulated udev (umockdev) and a real CUPS
# server for the USB tests, a virtual X server (Xvfb) the screen tests draw on, and a
# Windows cross compiler that builds the USB plug-in's Windows form.
TEST_PKGS=(
  iproute2 util-linux imagemagick python3 python3-pil poppler-utils unzip
  avahi-daemon avahi-utils dbus-daemon
  chromium chromium-driver wrk
  systemd desktop-file-utils
  umockdev libumockdev-dev cups-daemon cups-client
  xvfb xauth
  g++-mingw-w64-x86-64-posix
)
# Only the benchmarks (make bench) use these: the HTTP load generator, network namespaces,
# node + npm to run another image-to-ZPL converter beside ours, and a headless browser
# printing from a page.
BENCH_PKGS=(wrk python3 iproute2 util-linux nodejs npm chromium chromium-driver)
# Only `make package-check` uses these: a fresh Debian root (debootstrap), and the virtual X
# server, the clicks and the screenshots that drive the installed window.
PACKAGE_CHECK_PKGS=(debootstrap xvfb xdotool imagemagick curl iproute2 util-linux)
if [ "$WITH_TESTS" -eq 1 ]; then PKGS+=("${TEST_PKGS[@]}"); fi
if [ "$WITH_PACKAGE_CHECK" -eq 1 ]; then PKGS+=("${PACKAGE_CHECK_PKGS[@]}"); fi
if [ "$WITH_BENCH" -eq 1 ]; then PKGS+=("${BENCH_PKGS[@]}"); fi

missing=()
for p in "${PKGS[@]}"; do
  # A node built elsewhere may bring its own npm (and then conflict with Debian's).
  if [ "$p" = nodejs ] || [ "$p" = npm ]; then
    command -v "${p/nodejs/node}" > /dev/null && continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
# Daemons installed for the tests (avahi, dbus) must not start on the machine's real
# network: the tests run their own copies inside private namespaces.
GUARD=/usr/sbin/policy-rc.d
ADDED_GUARD=0
if [ ! -e "$GUARD" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$GUARD" >/dev/null
  $SUDO chmod +x "$GUARD"
  ADDED_GUARD=1
fi
trap '[ "$ADDED_GUARD" -eq 1 ] && $SUDO rm -f "$GUARD"' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
