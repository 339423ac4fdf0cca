#!/bin/sh
# Builds the benchmarks and runs them under Wine in a private prefix, printing the figures: file
# copy throughput, start-up time and peak working set of Setup.exe.
#   tools/bench.sh [copy|startup|unattended|profile|readiness] [builddir]
# copy: the copy throughput only; startup: start-up time and working set only; unattended: a quiet
# installation's whole process against the wizard's Finish-to-box time; profile: where one
# installation's time goes, step by step (in-process); readiness: what the readiness check adds
# to a quiet installation (no IIS, a small and a 1 MB configuration), against a build of the
# commit before the check (READINESS_BEFORE=<commit> for another; built once in
# <builddir>-before-<commit>), and where its time goes; all five by default (readiness last).
# The build folder defaults to build/bench (x86_64, the architecture this machine runs).
# The prefix's C: drive lies in the build tree, so the files measured are on the real disk.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
part=all
case "${1:-}" in copy | startup | unattended | profile | readiness) part=$1; shift ;; esac
build=${1:-build/bench}

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DSETUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_copy bench_install_profile bench_startup bench_unattended bench_readiness bench_exit bench_window bench_window_cc sample_product >/dev/null

# The build without the readiness check: the commit before it was merged, from its own sources
# (git archive) in a build folder of its own, kept for the next run.
if [ $part = all ] || [ $part = readiness ]; then
    before_commit=$(git rev-parse --verify "${READINESS_BEFORE:-c7297b5^1}^{commit}")
    before_build="$build-before-$(echo "$before_commit" | cut -c1-12)"
    if [ ! -f "$before_build/sample-product/Setup.exe" ]; then
        echo "Building $before_commit (before the readiness check) in $before_build ..."
        rm -rf "$before_build"
        mkdir -p "$before_build/source"
        before_build=$(cd "$before_build" && pwd)   # cmake takes a relative toolchain file from elsewhere
        git archive "$before_commit" | tar -x -C "$before_build/source"
        cmake -S "$before_build/source" -B "$before_build" \
            -DCMAKE_TOOLCHAIN_FILE="$before_build/source/cmake/mingw-x86_64.cmake" -DSETUP_BUILD_TESTS=OFF >/dev/null
        cmake --build "$before_build" -j "$(nproc)" --target sample_product >/dev/null
    fi
    before_build=$(cd "$before_build" && pwd)
fi
build=$(cd "$build" && pwd)

tools/wine-prefix.sh start "$build" >/dev/null
trap 'tools/wine-prefix.sh stop "$build" >/dev/null' EXIT INT TERM
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
DISPLAY=$(cat "$build/wine-state/display")
export DISPLAY
wine() { /usr/lib/wine/wine64 "$@"; }

work="$WINEPREFIX/drive_c/bench"
rm -rf "$work"
mkdir -p "$work"

if [ $part = all ] || [ $part = copy ]; then
    echo "== File copy =="
    wine "$build/bench/bench_copy.exe" 'C:\bench'
    echo
fi
if [ $part = all ] || [ $part = startup ]; then
    echo "== Start-up and memory (x86_64 Setup.exe, $build/sample-product) =="
    wine "$build/bench/bench_startup.exe" "$build/sample-product" 'C:\bench'
    echo
fi
if [ $part = all ] || [ $part = unattended ]; then
    echo "== Quiet installation against the wizard (x86_64 Setup.exe, $build/sample-product) =="
    wine "$build/bench/bench_unattended.exe" "$build/sample-product" 'C:\bench'
    echo
fi
if [ $part = all ] || [ $part = profile ]; then
    echo "== One installation, step by step (x86_64, in-process, $build/sample-product) =="
    wine "$build/bench/bench_install_profile.exe" "$build/sample-product" 'C:\bench\profile'
    echo
fi
if [ $part = all ] || [ $part = readiness ]; then
    echo "== The readiness check's cost (x86_64; before: $before_commit, after: this build) =="
    wine "$build/bench/bench_readiness.exe" "$before_build/sample-product" "$build/sample-product" 'C:\bench' \
        ${READINESS_REPETITIONS:-}
fi
rm -rf "$work"
