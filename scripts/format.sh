#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tree's C and C++ sources in the form of .clang-format.
#   scripts/format.sh           formats every tracked *.c, *.cpp and *.h in place
#   scripts/format.sh --check   changes nothing: lists the files that would
#                               change and exits 1 if there is any
# Regions between "clang-format off" and "clang-format on" comments keep
# their form (tables whose rows carry meaning).  CLANG_FORMAT names another
# binary than clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
if ! command -v "$clang_format" >/dev/null; then
    echo "format.sh: $clang_format not found (scripts/deps.sh installs it)" >&2
    exit 1
fi
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if [ "$check" = 0 ]; then
    [ "${#files[@]}" = 0 ] || "$clang_format" --style=file -i -- "${files[@]}"
    exit 0
fi
status=0
for file in "${files[@]}"; do
    if ! "$clang_format" --style=file -- "$file" | cmp -s -- "$file" -; then
        printf '%s\n' "$file"
        status=1
    fi
done
exit "$status"
