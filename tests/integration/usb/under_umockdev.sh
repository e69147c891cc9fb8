#!/bin/sh
# Runs a test program with udev and sysfs redirected to a umockdev test bed. The preload
# library comes before the sanitizer runtime, which the sanitizer must be told to accept.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
