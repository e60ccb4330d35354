#!/bin/sh
# SPDX-License-Identifier: MIT
# In a plain chroot, whose / is not a mount point, a test executable cannot
# make its private /etc: it must say so and how to fix it, not ask for root.
# After "mount --bind DIR DIR" the same executable runs.
# Usage: check_chroot_hint.sh BINARY_DIR TEST_PROGRAM [EMULATOR...]
set -eu
if [ "${CHROOT_HINT_INSIDE:-}" != 1 ]; then
    CHROOT_HINT_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi
bin_dir=$1
shift
root=$(mktemp -d /tmp/certutil-chroot.XXXXXX)
links="bin lib lib32 lib64 libx32 sbin"
unmount() {
    for m in usr etc proc "${bin_dir#/}"; do
        umount -R "$root/$m" 2>/dev/null || true
    done
}
# Removes only links and empty folders: never anything the mounts showed.
cleanup() {
    unmount
    umount "$root" 2>/dev/null || true
    for link in $links; do
        [ -L "$root/$link" ] && rm -f "$root/$link"
    done
    find "$root" -depth -type d -empty -delete
}
trap cleanup EXIT
populate() {
    mkdir -p "$root/usr" "$root/etc" "$root/tmp" "$root/proc" "$root$bin_dir"
    for link in $links; do
        if [ -L "/$link" ] && [ ! -L "$root/$link" ]; then
            ln -s "$(readlink "/$link")" "$root/$link"
        fi
    done
    mount --bind /usr "$root/usr"
    mount --bind /etc "$root/etc"
    mount --bind "$bin_dir" "$root$bin_dir"
    mount -t proc proc "$root/proc"
}
populate
if out=$(chroot "$root" "$@" 2>&1); then
    echo "ran in a chroot whose / is no mount point" >&2
    exit 1
fi
case "$out" in
    *"/ is not a mount point"*"mount --bind"*) ;;
    *) echo "no chroot hint in: $out" >&2; exit 1 ;;
esac
unmount
mount --bind "$root" "$root"
populate
chroot "$root" "$@" >/dev/null
