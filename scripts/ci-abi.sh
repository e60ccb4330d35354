#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the ABI of libcertutil.so.1 against the committed baselines in abi/,
# one per Debian architecture (amd64 natively, arm64 and armhf cross-built).
#
#   scripts/ci-abi.sh [--update] [--tree ARCH=DIR]... [ARCH...]
#   (default: amd64 arm64 armhf; --update writes the baselines anew)
#
# Each architecture's library is built alone and installed into a scratch
# root with the prefix /usr, or taken with the header from the build tree DIR
# that --tree names, configured for that architecture (scripts/ci.sh passes
# the trees of its other stages, built with the same flags).  abidw describes
# it, restricted to what the header declares
# (the exported interface), without paths, locations or build ids.  Any
# difference from the baseline fails: abidiff's "incompatible" bit (a removed
# or changed function) as a break, and a compatible change (an added
# function) as well, since an intended addition updates the baseline in the
# same commit as the new version node of src/libcertutil.map.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

update=0
declare -A trees=()
arches=()
while [ $# -gt 0 ]; do
    case "$1" in
        --update) update=1; shift ;;
        --tree)
            [[ ${2:-} == ?*=?* ]] || { echo "ci-abi.sh: --tree ARCH=DIR" >&2; exit 2; }
            trees[${2%%=*}]=$(realpath "${2#*=}")
            shift 2 ;;
        *) arches+=("$1"); shift ;;
    esac
done
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armhf)

cross=()
for arch in "${arches[@]}"; do
    case "$arch" in
        amd64) ;;
        arm64|armhf) cross+=("$arch") ;;
        *) echo "ci-abi.sh: unknown architecture '$arch' (amd64, arm64, armhf)" >&2; exit 2 ;;
    esac
done
# scripts/ci.sh has installed the packages of all its stages already.
if [ "${CERTUTIL_DEPS_DONE:-}" != 1 ]; then
    deps=(abigail-tools)
    for arch in ${cross[@]+"${cross[@]}"}; do
        deps+=(--arch "$arch")
    done
    scripts/deps.sh "${deps[@]}"
fi

build=${BUILD_DIR:-build}/abi
mkdir -p "$build"
build=$(realpath "$build")

# abidw of the library installed under $1/usr, in a form that depends only on
# the interface: type ids are hashes, and the translation units' paths keep
# only their part inside the source tree.
describe() {
    local root=$1 out=$2 lib
    lib=$(find "$root/usr/lib" -name 'libcertutil.so.1.*' -type f)
    abidw --headers-dir "$root/usr/include" --exported-interfaces-only \
          --drop-private-types --drop-undefined-syms --no-corpus-path \
          --no-comp-dir-path --no-show-locs --no-elf-needed \
          --type-id-style hash "$lib" --out-file "$out.raw"
    sed -E "s#(<abi-instr [^>]* path=')[^']*/(src/[^']*')#\1\2#" "$out.raw" >"$out"
    rm -f "$out.raw"
}

failed=0
for arch in "${arches[@]}"; do
    dir=$build/$arch
    toolchain=()
    case "$arch" in
        arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
        armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/arm-linux-gnueabihf.cmake") ;;
    esac
    rm -rf "$dir/root"
    mkdir -p "$dir"
    if [ -n "${trees[$arch]:-}" ]; then
        # The library of a tree that ci.sh's stages build anyway, laid out as
        # an install would lay it out.
        tree=${trees[$arch]}
        if ! { cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target certutil &&
               mkdir -p "$dir/root/usr/lib" "$dir/root/usr/include" &&
               cp -P "$tree"/libcertutil.so.1* "$dir/root/usr/lib/" &&
               cp include/cert_util.h "$dir/root/usr/include/"; } >"$dir.log" 2>&1; then
            tail -n 30 "$dir.log" >&2
            echo "ci-abi.sh: $arch: the library does not build in $tree" >&2
            exit 1
        fi
    elif ! { cmake -S "$src" -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                 -DCMAKE_INSTALL_PREFIX=/usr -DCERTUTIL_WERROR=ON \
                 -DCERTUTIL_BUILD_TESTS=OFF -DCERTUTIL_BUILD_TOOLS=OFF -DCERTUTIL_MANPAGES=OFF &&
             cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target certutil &&
             DESTDIR="$dir/root" cmake --install "$dir"; } >"$dir.log" 2>&1; then
        tail -n 30 "$dir.log" >&2
        echo "ci-abi.sh: $arch: the library does not build" >&2
        exit 1
    fi
    describe "$dir/root" "$dir/libcertutil.so.1.abi"
    baseline=abi/libcertutil.so.1.$arch.abi
    if [ $update -eq 1 ]; then
        mkdir -p abi
        cp "$dir/libcertutil.so.1.abi" "$baseline"
        echo "ci-abi.sh: $arch: wrote $baseline"
        continue
    fi
    if [ ! -f "$baseline" ]; then
        echo "ci-abi.sh: $arch: no baseline $baseline (scripts/ci-abi.sh --update $arch)" >&2
        failed=1
        continue
    fi
    status=0
    abidiff --no-show-locs "$baseline" "$dir/libcertutil.so.1.abi" >"$dir/abidiff.txt" 2>&1 || status=$?
    if [ $status -eq 0 ]; then
        echo "ci-abi.sh: $arch: ABI unchanged"
        continue
    fi
    failed=1
    cat "$dir/abidiff.txt" >&2
    if (( status & 3 )); then
        echo "ci-abi.sh: $arch: abidiff failed (status $status)" >&2
    elif (( status & 8 )); then
        echo "ci-abi.sh: $arch: INCOMPATIBLE ABI change against $baseline" >&2
    elif grep -q 'changes summary: 0 Removed, 0 Changed, [1-9]' "$dir/abidiff.txt" &&
         ! grep -q 'changes summary: .*[1-9][0-9]* \(Removed\|Changed\)' "$dir/abidiff.txt"; then
        echo "ci-abi.sh: $arch: functions or variables were added.  If that is intended, they" \
             "belong to a new version node of src/libcertutil.map and to" \
             "debian/libcertutil1.symbols; then update the baselines: scripts/ci-abi.sh --update" >&2
    else
        echo "ci-abi.sh: $arch: a function's or a type's interface changed against $baseline:" \
             "callers built against it may break; undo the change" >&2
    fi
done
exit $failed
