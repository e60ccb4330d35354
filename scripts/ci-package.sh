#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the tree and tests what they install.
#
#   scripts/ci-package.sh [ARCH...]    (default: the build machine's and arm64)
#
# The tree is copied to build/package/ARCH/ and built there with
# dpkg-buildpackage, so the checkout itself stays as it is.  The build
# machine's own architecture builds the source package too and runs the test
# suite during the build (as root: each test program makes a private mount
# namespace; DEB_BUILD_OPTIONS=nocheck skips it); other architectures are
# cross-built with the "cross" and "nocheck" profiles.  Then, for each:
#   - lintian at its default level, warnings included;
#   - the files each package must ship, and hardened ELF objects;
#   - the packages unpacked into a scratch root (dpkg -x): `certstore
#     --version` runs from it, and a C program builds through the packaged
#     pkg-config file with that root as the sysroot, and a CMake project
#     through the packaged find_package(certutil) files, run against the
#     packaged library (foreign architectures under qemu-user);
#   - "Multi-Arch: same" packages ship the same architecture-independent
#     files on every architecture, so that they can be installed together.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."
src=$PWD

# ---- The C consumer, in a private mount namespace ---------------------------
# Run as: ci-package.sh --consumer ROOT WORK TRIPLET CC
# The sysroot is an overlay of the unpacked packages over the build machine's
# /usr, which stands in for the sysroot's own GLib and libcrypto.
if [ "${1:-}" = --consumer ]; then
    root=$2 work=$3 triplet=$4 cc=$5
    sysroot=$work/sysroot
    mkdir -p "$sysroot/usr"
    mount -t overlay ci-package -o "lowerdir=$root/usr:/usr" "$sysroot/usr"
    trap 'umount -l "$sysroot/usr"' EXIT
    export PKG_CONFIG_SYSROOT_DIR=$sysroot
    export PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig
    pcdir=$(pkg-config --variable=pcfiledir libcertutil)
    if [ "$pcdir" != "$sysroot/usr/lib/$triplet/pkgconfig" ]; then
        echo "ci-package.sh: pkg-config found libcertutil.pc in $pcdir" >&2
        exit 1
    fi
    read -r -a flags <<<"$(pkg-config --cflags --libs libcertutil)"
    cat >"$work/consumer.c" <<'EOF'
#include <cert_util.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char *text = cert_util_remove_character("a:b:c", ':');
    int ok = text != NULL && strcmp(text, "abc") == 0 &&
             cert_util_get_app_perm() == 750 &&
             strcmp(cert_util_get_cert_root_path(), "/etc/certs/") == 0;
    g_free(text);
    printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
EOF
    "$cc" -std=c11 -Wall -Wextra -Werror "$work/consumer.c" "${flags[@]}" \
        -Wl,-rpath-link,"$sysroot/usr/lib/$triplet" -o "$work/consumer"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "ci-package.sh: run as root: the tests in the package build and the C program's" \
         "sysroot need private mount namespaces" >&2
    exit 1
fi
arches=("$@")
native=$(dpkg --print-architecture)
[ ${#arches[@]} -gt 0 ] || arches=("$native" arm64)
cross=()
for arch in "${arches[@]}"; do
    case "$arch" in
        "$native") ;;
        arm64|armhf) cross+=("$arch") ;;
        *) echo "ci-package.sh: unsupported architecture '$arch'" >&2; exit 2 ;;
    esac
done
# deps.sh --arch brings the target's libstdc++6 too, whose symbols file
# dpkg-shlibdeps reads in a cross build.  scripts/ci.sh has installed the
# packages of all its stages already.
if [ "${CERTUTIL_DEPS_DONE:-}" != 1 ]; then
    deps=(debhelper lintian dpkg-dev)
    for arch in ${cross[@]+"${cross[@]}"}; do
        deps+=(--arch "$arch")
    done
    scripts/deps.sh "${deps[@]}"
fi
# Compiler jobs and test programs side by side; the tests that only wait
# for a lock's bound need no core of their own (see scripts/ci.sh).
jobs=${JOBS:-$(nproc)}
parallel="parallel=$((jobs + 3))"

# build_deps ARCH: installs what debian/control asks for, when missing.
build_deps() {
    local check=() apt=()
    if [ "$1" != "$native" ]; then
        check=(-a"$1" -Pcross,nocheck)
        apt=(--host-architecture "$1" --build-profiles cross,nocheck)
    fi
    dpkg-checkbuilddeps "${check[@]}" debian/control 2>/dev/null && return
    scripts/apt.sh update
    scripts/apt.sh build-dep -y --no-install-recommends "${apt[@]}" "$src"
}

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
out=$(realpath -m "${BUILD_DIR:-build}/package")
mkdir -p "$out"

fail() {
    echo "ci-package.sh: $arch: $*" >&2
    exit 1
}

# check_contents PACKAGE FILE...: the package ships each FILE.
check_contents() {
    local deb=$dir/$1_${version}_$arch.deb f
    shift
    [ -f "$deb" ] || fail "no package $(basename "$deb")"
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#^\./##' >"$dir/contents"
    for f in "$@"; do
        grep -qxF "$f" "$dir/contents" || fail "$(basename "$deb") lacks $f"
    done
}

# The architecture-independent files of a "Multi-Arch: same" package are
# the same on every architecture.
same_files() {
    local deb=$1 triplet=$2
    dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./md5sums | grep -v " usr/lib/$triplet/" | sort
}

for arch in "${arches[@]}"; do
    start=$SECONDS
    dir=$out/$arch
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    rm -rf "$dir"
    mkdir -p "$dir/libcertutil-$version"
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . |
        tar -C "$dir/libcertutil-$version" -xf -

    build_deps "$arch"
    echo "ci-package.sh: $arch: building the packages in $dir (log: $dir/build.log;" \
         "$([ "$arch" = "$native" ] && echo "with the test suite, ")a few minutes)"
    if [ "$arch" = "$native" ]; then
        build=(env DEB_BUILD_OPTIONS="$parallel ${DEB_BUILD_OPTIONS:-}"
               dpkg-buildpackage -uc -us)
    else
        build=(env DEB_BUILD_OPTIONS="nocheck $parallel ${DEB_BUILD_OPTIONS:-}"
               dpkg-buildpackage -b -uc -us -a"$arch" -Pcross,nocheck)
    fi
    if ! (cd "$dir/libcertutil-$version" && "${build[@]}") >"$dir/build.log" 2>&1; then
        tail -n 60 "$dir/build.log" >&2
        fail "dpkg-buildpackage failed (log: $dir/build.log)"
    fi
    changes=$dir/libcertutil_${version}_$arch.changes
    status=0
    lintian --fail-on error,warning "$changes" >"$dir/lintian.txt" 2>&1 || status=$?
    grep -v 'running with root privileges' "$dir/lintian.txt" >&2 || true
    [ $status -eq 0 ] || fail "lintian reports the findings above"

    lib=usr/lib/$triplet
    check_contents libcertutil1 "$lib/libcertutil.so.1" "$lib/libcertutil.so.1.0.0"
    check_contents libcertutil-dev usr/include/cert_util.h "$lib/libcertutil.so" \
        "$lib/pkgconfig/libcertutil.pc" "$lib/cmake/certutil/certutilConfig.cmake" \
        "$lib/cmake/certutil/certutilConfigVersion.cmake" "$lib/cmake/certutil/certutilTargets.cmake" \
        usr/share/man/man3/libcertutil.3.gz
    check_contents certstore usr/bin/certstore usr/share/man/man1/certstore.1.gz \
        usr/share/bash-completion/completions/certstore usr/share/doc/certstore/README.Debian \
        usr/share/certstore/certstore.schema.json \
        lib/systemd/system/certstore-check.service lib/systemd/system/certstore-check.timer

    root=$dir/root
    for p in libcertutil1 libcertutil-dev certstore; do
        dpkg-deb -x "$dir/${p}_${version}_$arch.deb" "$root"
    done
    # Hardened: full RELRO with immediate binding, and a position-independent
    # tool.
    for elf in "$root/$lib/libcertutil.so.1.0.0" "$root/usr/bin/certstore"; do
        readelf -lW "$elf" | grep -q GNU_RELRO || fail "$elf: no RELRO"
        readelf -dW "$elf" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "$elf: no BIND_NOW"
    done
    readelf -hW "$root/usr/bin/certstore" | grep -q 'DYN (' || fail "certstore is not PIE"

    # The tool and the consumer run from the scratch root.
    run=()
    if [ "$arch" != "$native" ]; then
        qemu=qemu-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
        command -v "$qemu" >/dev/null || fail "no $qemu to run the packaged programs"
        run=("$qemu")
    fi
    cc=cc
    [ "$arch" = "$native" ] || cc=$triplet-gcc
    got=$(LD_LIBRARY_PATH=$root/$lib "${run[@]}" "$root/usr/bin/certstore" --version) ||
        fail "certstore --version failed"
    [[ $got == *"$version"* ]] || fail "certstore --version printed '$got'"
    echo "ci-package.sh: $arch: certstore --version: $got"
    sh tests/check_systemd_units.sh "$root/lib/systemd/system" "$root/usr/bin/certstore" ||
        fail "systemd-analyze verify fails on the packaged units"
    unshare --mount --propagation private \
        bash "$script" --consumer "$root" "$dir" "$triplet" "$cc" ||
        fail "a C program does not build through the packaged pkg-config file"
    LD_LIBRARY_PATH=$root/$lib "${run[@]}" "$dir/consumer" || fail "the C program failed"
    if [ "$arch" = "$native" ]; then
        LD_LIBRARY_PATH=$root/$lib ldd "$dir/consumer" | grep -qF "$root/$lib/libcertutil.so.1" ||
            fail "the C program does not load the packaged library"
    fi
    # And a CMake project through the packaged find_package(certutil) files.
    toolchain=()
    case "$arch" in
        arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
        armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/arm-linux-gnueabihf.cmake") ;;
    esac
    if ! { cmake -S "$src/tests/cmake_consumer" -B "$dir/cmake-consumer" "${toolchain[@]}" \
               -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release &&
           cmake --build "$dir/cmake-consumer"; } >"$dir/cmake-consumer.log" 2>&1; then
        cat "$dir/cmake-consumer.log" >&2
        fail "a CMake project does not build with the packaged certutil package files"
    fi
    grep -qxF "certutil_DIR:PATH=$root/$lib/cmake/certutil" "$dir/cmake-consumer/CMakeCache.txt" ||
        fail "the CMake project did not use the packaged certutil package files"
    LD_LIBRARY_PATH=$root/$lib "${run[@]}" "$dir/cmake-consumer/consumer" ||
        fail "the CMake project's program failed"
    echo "ci-package.sh: $arch: pkg-config and CMake consumers built and ran"
    echo "ci-package.sh: $arch: packages built and tested in $((SECONDS - start)) s"
done

# Every pair of architectures built: "Multi-Arch: same" packages agree.
for ((i = 1; i < ${#arches[@]}; i++)); do
    a=${arches[0]} b=${arches[i]}
    ta=$(dpkg-architecture -a"$a" -qDEB_HOST_MULTIARCH 2>/dev/null)
    tb=$(dpkg-architecture -a"$b" -qDEB_HOST_MULTIARCH 2>/dev/null)
    for p in libcertutil1 libcertutil-dev; do
        if ! diff <(same_files "$out/$a/${p}_${version}_$a.deb" "$ta") \
                  <(same_files "$out/$b/${p}_${version}_$b.deb" "$tb") >&2; then
            echo "ci-package.sh: $p differs between $a and $b outside usr/lib/<triplet>/" >&2
            exit 1
        fi
    done
done
