#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format 14 (Debian 12's) makes of it with the
# repository's .clang-format. Other versions format some constructs differently, so they are refused
# rather than trusted. `tools/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fix=0
case "${1:-}" in
"") ;;
--fix) fix=1 ;;
*) echo "check-format.sh: unknown option $1" >&2; exit 2 ;;
esac

formatter=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null 2>&1; then
    echo "check-format.sh: $formatter not found; tools/install-deps.sh --test installs it" >&2
    exit 1
fi
version=$("$formatter" --version)
if [[ ! $version =~ version\ 14\. ]]; then
    echo "check-format.sh: needs clang-format 14, but $formatter is: $version" >&2
    exit 1
fi

# The checkout may belong to another user than the one running the tests (CI runs as root).
mapfile -t files < <(git -c safe.directory="$root" ls-files -- '*.cpp' '*.h')
if [[ ${#files[@]} == 0 ]]; then
    echo "check-format.sh: no tracked C++ files found; is $root a git checkout?" >&2
    exit 1
fi

if [[ $fix == 1 ]]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi
# One run over every file; the files named in its complaints are the ones to fix.
if output=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1); then
    echo "${#files[@]} C++ files formatted"
    exit 0
fi
mapfile -t failed < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$output" |
                      sort -u)
if [[ ${#failed[@]} == 0 ]]; then
    echo "$output" >&2
    echo "check-format.sh: $formatter failed" >&2
    exit 1
fi
echo "Not formatted with $formatter (run tools/check-format.sh --fix, or $formatter -i FILE):"
printf '  %s\n' "${failed[@]}"
exit 1
