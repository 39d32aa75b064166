#!/usr/bin/env bash
# Sets up a Debian 12 machine and passes every test: a build with warnings as errors, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer and again under ThreadSanitizer (each with the
# format check and the browser tests), then bounded fuzzer runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${VELMORA_SKIP_INSTALL:-}" != 1 ]]; then
    bash tools/install-deps.sh --test
fi
(cd tests/browser && npm ci --no-audit --no-fund)

jobs=$(nproc)
for preset in release asan tsan; do
    echo "=== $preset build and tests ==="
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 600
done

echo "=== fuzzers (bounded runs) ==="
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
shopt -s nullglob
fuzzers=(build/fuzz/fuzz/fuzz_*)
if [[ ${#fuzzers[@]} == 0 ]]; then
    echo "no fuzzers were built in build/fuzz/fuzz" >&2
    exit 1
fi
for fuzzer in "${fuzzers[@]}"; do
    corpus=$(mktemp -d)
    echo "--- $(basename "$fuzzer")"
    "$fuzzer" -max_total_time="${VELMORA_FUZZ_SECONDS:-30}" -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
done
echo "All tests passed in $((SECONDS / 60)) min $((SECONDS % 60)) s."
