#!/usr/bin/env bash
# Installs what building, running and testing Velmora needs on Debian 12. Run as root.
#   install-deps.sh          build and run (the client and the reference server)
#   install-deps.sh --test   also the test tools: sanitizer runtime, fuzzers, D-Bus daemon, browser
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsystemd-dev libsqlite3-dev libssl-dev libcpp-httplib-dev
          libgtest-dev libgmock-dev xdg-utils desktop-file-utils dbus-daemon)
if [[ "${1:-}" == "--test" ]]; then
    packages+=(libbenchmark-dev clang libclang-rt-14-dev chromium iproute2 procps)
    command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
