#!/usr/bin/env bash
# Installs what building, running and testing Velmora needs on Debian 12. Run as root.
#   install-deps.sh          build and run (the client and the reference server)
#   install-deps.sh --test   also the test tools: sanitizer runtime, fuzzers, D-Bus daemon, browser,
#                            the pinned clang-format and git, which lists the files it checks
#   add --list to print the packages instead of installing them
set -euo pipefail

test_tools=0
list_only=0
for argument in "$@"; do
    case "$argument" in
    --test) test_tools=1 ;;
    --list) list_only=1 ;;
    *) echo "install-deps.sh: unknown option $argument" >&2; exit 2 ;;
    esac
done

packages=(g++ cmake ninja-build pkg-config libsystemd-dev libsqlite3-dev libssl-dev libcpp-httplib-dev
          libgtest-dev libgmock-dev xdg-utils desktop-file-utils dbus-daemon)
if [[ $test_tools == 1 ]]; then
    packages+=(libbenchmark-dev clang libclang-rt-14-dev clang-format-14 git chromium fonts-liberation iproute2
               procps)
    command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [[ $list_only == 1 ]]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
