#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite and CI, in stages:
#
#   scripts/ci.sh [STAGE...]      (as root; no STAGE: every stage but quick)
#
#   quick     the sources' form (.clang-format), build/release, the tests
#             but those labelled "slow" (the ones that wait for a lock's
#             32 s bound): for everyday work
#   release   the sources' form, build/release with -Werror, every test
#   docs      the HTML reference of cert_util.h (Doxygen; warnings fail),
#             made in build/release
#   asan      build/sanitize: AddressSanitizer and UndefinedBehaviorSanitizer,
#             every test
#   fuzz      build/fuzz: the libFuzzer targets (clang), each run once over
#             every seed of its corpus (fuzz/corpus/TARGET/)
#   tsan      build/tsan: ThreadSanitizer, every test
#   arm64     build/cross-aarch64-linux-gnu: cross-built, every test under
#   armhf     build/cross-arm-linux-gnueabihf: qemu-user
#   abi       the library of release, arm64 and armhf against abi/
#             (scripts/ci-abi.sh, on those stages' trees)
#   package   the Debian packages, built and tested (scripts/ci-package.sh)
#
# Stages run in the order above, whatever the order given.  The packages that
# the chosen stages need are installed first, at once (scripts/deps.sh).  Each
# stage prints a heading; builds write to build/ci-logs/STAGE*.log (their end
# is printed when they fail), and a line says what a long step is waiting
# for.  A failed stage does not stop the others.  The closing table gives each
# stage's result, time and CPU time (user and system, of all its processes),
# and the last line counts the stages that passed and failed; the exit status
# is 1 when any failed.
#
# JOBS (default: the cores this process may use) sets the compiler jobs;
# ctest runs JOBS + 3 tests at once, since the three tests that wait for a
# lock's bound use no core meanwhile.  BUILD_DIR (default: build) holds the
# trees.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

all_stages=(quick release docs asan fuzz tsan arm64 armhf abi package)
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}
logs=$build/ci-logs
export JOBS=$jobs BUILD_DIR=$build

# ---- Helpers ------------------------------------------------------------------

# note TEXT: a line of this script's own, told apart from the tools' output.
note() { printf -- '-- %s\n' "$*"; }

# quietly LOG TEXT COMMAND...: runs COMMAND with its output in LOG, saying
# every minute that it still runs; prints the end of LOG when it fails.
quietly() {
    local log=$1 text=$2 ticker status=0
    shift 2
    note "$text (log: $log)"
    (
        trap 'kill "$pause" 2>/dev/null; exit 0' TERM
        minutes=0
        while :; do
            sleep 60 &
            pause=$!
            wait "$pause"
            minutes=$((minutes + 1))
            note "... still $text after $minutes min"
        done
    ) &
    ticker=$!
    "$@" >"$log" 2>&1 || status=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    if [ $status -ne 0 ]; then
        tail -n 60 "$log"
        note "failed (status $status): $text; the whole log: $log"
    fi
    return $status
}

# configure_tree NAME CMAKE-OPTION...: configures build/NAME.
configure_tree() {
    local name=$1
    shift
    quietly "$logs/$name.configure.log" "configuring $build/$name" \
        cmake -S . -B "$build/$name" -DCERTUTIL_WERROR=ON "$@"
}

# compile NAME [TARGET...]: builds build/NAME (everything without TARGETs).
compile() {
    local name=$1 targets=()
    shift
    local log=$logs/$name.build.log
    if [ $# -gt 0 ]; then
        targets=(--target "$@")
        log=$logs/$name.$(IFS=-; echo "$*").build.log
    fi
    quietly "$log" "building $build/$name${1:+ ($*)} with $jobs jobs" \
        cmake --build "$build/$name" -j "$jobs" ${targets[@]+"${targets[@]}"}
}

# suite NAME [CTEST-OPTION...]: runs the tests of build/NAME.
suite() {
    local name=$1 count
    shift
    count=$(ctest --test-dir "$build/$name" -N "$@" | sed -n 's/^Total Tests: //p')
    note "running $count tests of $build/$name, $((jobs + 3)) at a time"
    if ctest --test-dir "$build/$name" -N -L slow "$@" | grep -q 'Total Tests: [1-9]'; then
        note "waiting meanwhile for the tests of the service lock's 32 s bound and the store lock's bound"
    fi
    ctest --test-dir "$build/$name" --output-on-failure -j "$((jobs + 3))" "$@"
}

release_tree() { configure_tree release -DCERTUTIL_DOCS=ON; }

# check_format: every tracked C and C++ source is in the form of
# .clang-format (scripts/format.sh formats them).
check_format() {
    note "checking that the sources are in the form of .clang-format"
    if ! bash scripts/format.sh --check; then
        note "the files above are not in the form of .clang-format: run scripts/format.sh"
        return 1
    fi
}

# The triplets and qemu names of the cross stages.
cross_triplet() { case $1 in arm64) echo aarch64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; esac; }
cross_qemu() { case $1 in arm64) echo qemu-aarch64 ;; armhf) echo qemu-arm ;; esac; }
cross_tree() {
    local triplet
    triplet=$(cross_triplet "$1")
    configure_tree "cross-$triplet" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v "$(cross_qemu "$1")")"
}

# ---- Stages ---------------------------------------------------------------------

describe_quick="the sources' form, release build, the tests but the slow ones"
stage_quick() {
    check_format
    release_tree
    compile release
    suite release -LE slow
}

describe_release="the sources' form, -Werror build and every test ($build/release)"
stage_release() {
    check_format
    release_tree
    compile release
    suite release
}

describe_docs="HTML reference of cert_util.h ($build/release)"
stage_docs() {
    release_tree
    compile release docs
    note "HTML reference: $build/release/docs/html/index.html"
}

describe_asan="AddressSanitizer + UndefinedBehaviorSanitizer ($build/sanitize)"
stage_asan() {
    configure_tree sanitize -DCERTUTIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    compile sanitize
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        suite sanitize
}

# Every corpus has its target and every target its corpus; a seed that
# breaks an invariant aborts its target.
describe_fuzz="libFuzzer targets (clang), each over its seed corpus ($build/fuzz)"
stage_fuzz() {
    CC=clang CXX=clang++ configure_tree fuzz -DCERTUTIL_FUZZ=ON -DCERTUTIL_BUILD_TESTS=OFF
    compile fuzz
    local corpus program target seeds
    for program in "$build"/fuzz/fuzz/fuzz_*; do
        case ${program##*/} in fuzz_replay_*) continue ;; esac
        [ -d "fuzz/corpus/${program##*/fuzz_}" ] || { note "${program##*/} has no corpus"; return 1; }
    done
    for corpus in fuzz/corpus/*/; do
        target=$(basename "$corpus")
        program=$build/fuzz/fuzz/fuzz_$target
        [ -x "$program" ] || { note "the corpus $corpus has no target fuzz_$target"; return 1; }
        seeds=("$corpus"*)
        quietly "$logs/fuzz.$target.log" "running fuzz_$target over its ${#seeds[@]} seeds" \
            "$program" "${seeds[@]}"
    done
}

# GLib's slice allocator hides allocations from the sanitizer.
describe_tsan="ThreadSanitizer ($build/tsan)"
stage_tsan() {
    configure_tree tsan -DCERTUTIL_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug
    compile tsan
    G_SLICE=always-malloc TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        suite tsan
}

# CTest starts every test program under qemu-user, and the tool's tests start
# certstore the same way; the guest programs load the target's multiarch
# libraries (no qemu -L sysroot).
cross_stage() {
    local name
    name=cross-$(cross_triplet "$1")
    cross_tree "$1"
    compile "$name"
    suite "$name"
}
describe_arm64="cross-built for arm64, tests under qemu-aarch64"
stage_arm64() { cross_stage arm64; }
describe_armhf="cross-built for armhf, tests under qemu-arm"
stage_armhf() { cross_stage armhf; }

# The library as the release and cross stages built it (or builds it now).
describe_abi="ABI of libcertutil.so.1 against abi/ (amd64, arm64, armhf)"
stage_abi() {
    release_tree
    cross_tree arm64
    cross_tree armhf
    scripts/ci-abi.sh --tree amd64="$build/release" \
        --tree arm64="$build/cross-$(cross_triplet arm64)" \
        --tree armhf="$build/cross-$(cross_triplet armhf)"
}

describe_package="Debian packages for $(dpkg --print-architecture) and arm64, built and tested"
stage_package() { scripts/ci-package.sh; }

# The packages beyond deps.sh's own that a stage needs.
deps_for() {
    case $1 in
        arm64|armhf) echo --arch "$1" ;;
        abi) echo abigail-tools --arch arm64 --arch armhf ;;
        fuzz) echo clang libclang-rt-14-dev ;;
        package) echo debhelper lintian dpkg-dev --arch arm64 ;;
    esac
}

# children_cpu FILE: writes to FILE the CPU seconds (user + system) of this
# shell's finished children so far (times must run in this shell itself, not
# in a command substitution's).
children_cpu() {
    local user sys
    times >"$1"
    read -r user sys < <(tail -n 1 "$1")
    awk -v u="$user" -v s="$sys" 'function sec(t) { split(t, a, "m"); return a[1] * 60 + a[2] }
                                  BEGIN { printf "%d\n", sec(u) + sec(s) }' >"$1"
}

# ---- One stage, in a process of its own (so that set -e holds in it) --------------

if [ "${1:-}" = --stage ]; then
    mkdir -p "$logs"
    "stage_$2"
    exit 0
fi

# ---- The run --------------------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
    echo "ci.sh: run as root: the tests need a private mount namespace" >&2
    exit 1
fi
chosen=()
if [ $# -eq 0 ]; then
    chosen=("${all_stages[@]:1}")
else
    for want in "$@"; do
        known=0
        for s in "${all_stages[@]}"; do
            [ "$s" != "$want" ] || known=1
        done
        if [ $known -eq 0 ]; then
            echo "ci.sh: unknown stage '$want' (stages: ${all_stages[*]})" >&2
            exit 2
        fi
    done
    for s in "${all_stages[@]}"; do
        for want in "$@"; do
            if [ "$s" = "$want" ]; then
                chosen+=("$s")
                break
            fi
        done
    done
fi

mkdir -p "$logs"
run_start=$SECONDS
deps=()
for s in "${chosen[@]}"; do
    read -r -a extra <<<"$(deps_for "$s")"
    deps+=(${extra[@]+"${extra[@]}"})
done
printf '\n==== packages\n'
deps_start=$SECONDS
if ! scripts/deps.sh ${deps[@]+"${deps[@]}"}; then
    echo "ci.sh: the packages could not be installed" >&2
    echo "0 passed, ${#chosen[@]} failed"
    exit 1
fi
deps_time=$((SECONDS - deps_start))
note "packages ready in $deps_time s"
export CERTUTIL_DEPS_DONE=1

results=() times=() cpus=()
passed=0 failed=0
for i in "${!chosen[@]}"; do
    s=${chosen[i]}
    description=describe_$s
    printf '\n==== [%d/%d] %s: %s\n' $((i + 1)) ${#chosen[@]} "$s" "${!description}"
    start=$SECONDS
    children_cpu "$logs/cpu"
    cpu_start=$(<"$logs/cpu")
    status=0
    bash "$script" --stage "$s" || status=$?
    times+=($((SECONDS - start)))
    children_cpu "$logs/cpu"
    cpus+=($(($(<"$logs/cpu") - cpu_start)))
    if [ $status -eq 0 ]; then
        results+=(passed)
        passed=$((passed + 1))
    else
        results+=("FAILED ($status)")
        failed=$((failed + 1))
    fi
    note "$s: ${results[i]} in ${times[i]} s"
done

printf '\n==== summary (%d jobs; packages %d s; whole run %d s)\n' \
    "$jobs" "$deps_time" $((SECONDS - run_start))
printf '%-10s %-14s %8s %10s\n' stage result time 'CPU time'
for i in "${!chosen[@]}"; do
    printf '%-10s %-14s %6d s %8d s\n' "${chosen[i]}" "${results[i]}" "${times[i]}" "${cpus[i]}"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
