#!/bin/sh
# SPDX-License-Identifier: MIT
# Times certstore apply with a manifest of N certificates (and one CA):
# into a fresh image, again (nothing to do), and with --prune of a manifest
# of half of them.  Each as a whole process, the best of RUNS runs.
#
#   bench/apply_bench.sh CERTSTORE [N] [RUNS]     (N: 10000, RUNS: 3)
#
# Works in a folder of its own under ${TMPDIR:-/tmp} and needs no root: the
# images are made with --root.  The certificates are made with openssl, four
# at a time: about a minute for 10000.
set -eu
tool=$(realpath "$1")
count=${2:-10000}
runs=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/apply-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir certs
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out certs/ca.pem -subj "/CN=Bench CA" -days 3650 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
openssl req -new -key ca.key -subj "/CN=bench leaf" -out leaf.csr
seq 1 "$count" | xargs -P 4 -I N openssl x509 -req -in leaf.csr -CA certs/ca.pem \
    -CAkey ca.key -set_serial 1N -days 365 -out certs/N.pem 2>/dev/null
{
    echo "ca bench-ca certs/ca.pem"
    seq 1 "$count" | sed 's|.*|cert id& certs/&.pem|'
} >manifest
head -n $((count / 2 + 1)) manifest >half

# best SECONDS... : the smallest
best() { printf '%s\n' "$@" | sort -n | head -n 1; }
# timed COMMAND...: its wall time in seconds
timed() {
    start=$(date +%s.%N)
    "$@" >/dev/null
    awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { printf "%.2f", end - start }'
}
fresh=""
again=""
prune=""
for run in $(seq 1 "$runs"); do
    rm -rf image && mkdir image
    "$tool" --root image init >/dev/null
    fresh="$fresh $(timed "$tool" --root image apply manifest)"
    again="$again $(timed "$tool" --root image apply manifest)"
    prune="$prune $(timed "$tool" --root image apply --prune half)"
done
# shellcheck disable=SC2086
printf 'apply of %s ids: into an empty store %s s, again %s s, --prune of %s %s s\n' \
    "$count" "$(best $fresh)" "$(best $again)" "$((count - count / 2))" "$(best $prune)"
