#!/bin/sh
# Builds the benchmarks and runs them under Wine in a private prefix, printing the figures: file
# copy throughput, start-up time and peak working set of Setup.exe.
#   tools/bench.sh [copy|startup|unattended|profile|readiness|recycle|upgrade] [builddir]
# copy: the copy throughput only; startup: start-up time and working set only; unattended: a quiet
# installation's whole process against the wizard's Finish-to-box time; profile: where one
# installation's time goes, step by step (in-process); readiness: what the readiness check adds
# to a quiet installation (no IIS, a small and a 1 MB configuration), against a build of the
# commit before the check (READINESS_BEFORE=<commit> for another; built once in
# <builddir>-before-<commit>), and where its time goes; recycle: what looking for IIS's workers
# adds to a quiet installation over an installation, against the commit before it
# (RECYCLE_BEFORE=<commit> for another), and finding them in-process among 50 other processes;
# upgrade: a successful quiet upgrade against the build before the all-or-nothing installation
# (UPGRADE_BEFORE=<commit> for another); all seven by default.
# The build folder defaults to build/bench (x86_64, the architecture this machine runs).
# The prefix's C: drive lies in the build tree, so the files measured are on the real disk.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
part=all
case "${1:-}" in copy | startup | unattended | profile | readiness | recycle | upgrade) part=$1; shift ;; esac
build=${1:-build/bench}

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DSETUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_copy bench_install_profile bench_startup bench_unattended bench_readiness bench_recycle bench_upgrade bench_exit bench_window bench_window_cc fixture_w3wp sample_product >/dev/null

# A build of an earlier commit, from its own sources (git archive) in a build folder of its own,
# kept for the next run; prints the folder.
build_before() {
    commit=$(git rev-parse --verify "$1^{commit}")
    folder="$build-before-$(echo "$commit" | cut -c1-12)"
    if [ ! -f "$folder/sample-product/Setup.exe" ]; then
        echo "Building $commit in $folder ..." >&2
        rm -rf "$folder"
        mkdir -p "$folder/source"
        folder=$(cd "$folder" && pwd)   # cmake takes a relative toolchain file from elsewhere
        git archive "$commit" | tar -x -C "$folder/source"
        cmake -S "$folder/source" -B "$folder" \
            -DCMAKE_TOOLCHAIN_FILE="$folder/source/cmake/mingw-x86_64.cmake" -DSETUP_BUILD_TESTS=OFF >/dev/null
        cmake --build "$folder" -j "$(nproc)" --target sample_product >/dev/null
    fi
    cd "$folder" && pwd
}
# The builds without the readiness check (the commit before it was merged) and without the search
# for IIS's workers.
if [ $part = all ] || [ $part = readiness ]; then
    before_commit=$(git rev-parse --verify "${READINESS_BEFORE:-c7297b5^1}^{commit}")
    before_build=$(build_before "$before_commit")
fi
if [ $part = all ] || [ $part = recycle ]; then
    recycle_commit=$(git rev-parse --verify "${RECYCLE_BEFORE:-604aa8e}^{commit}")
    recycle_build=$(build_before "$recycle_commit")
fi
if [ $part = all ] || [ $part = upgrade ]; then
    upgrade_commit=$(git rev-parse --verify "${UPGRADE_BEFORE:-b3b85e4}^{commit}")
    upgrade_build=$(build_before "$upgrade_commit")
fi
build=$(cd "$build" && pwd)

tools/wine-prefix.sh start "$build" >/dev/null
trap 'tools/wine-prefix.sh stop "$build" >/dev/null' EXIT INT TERM
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
DISPLAY=$(cat "$build/wine-state/display")
export DISPLAY
wine() { /usr/lib/wine/wine64 "$@"; }

work="$WINEPREFIX/drive_c/bench"
if [ $part = all ] || [ $part = upgrade ]; then
    echo
    echo "== A successful quiet upgrade (x86_64; before: $upgrade_commit, after: this build) =="
    cmake --build "$build" --target sample_component_v2 >/dev/null
    wine "$build/bench/bench_upgrade.exe" "$upgrade_build/sample-product" "$build/sample-product" \
        "$build/sample-product-v2/Quenby.ocx" 'C:\bench' ${UPGRADE_REPETITIONS:-}
fi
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
if [ $part = all ] || [ $part = recycle ]; then
    echo "== Looking for IIS's workers (x86_64; before: $recycle_commit, after: this build) =="
    wine "$build/bench/bench_recycle.exe" "$recycle_build/sample-product" "$build/sample-product" "$build/fixtures" \
        'C:\bench' ${RECYCLE_REPETITIONS:-}
    echo
fi
if [ $part = all ] || [ $part = readiness ]; then
    echo "== The readiness check's cost (x86_64; before: $before_commit, after: this build) =="
    wine "$build/bench/bench_readiness.exe" "$before_build/sample-product" "$build/sample-product" 'C:\bench' \
        ${READINESS_REPETITIONS:-}
fi
if [ $part = all ] || [ $part = upgrade ]; then
    echo
    echo "== A successful quiet upgrade (x86_64; before: $upgrade_commit, after: this build) =="
    cmake --build "$build" --target sample_component_v2 >/dev/null
    wine "$build/bench/bench_upgrade.exe" "$upgrade_build/sample-product" "$build/sample-product" \
        "$build/sample-product-v2/Quenby.ocx" 'C:\bench' ${UPGRADE_REPETITIONS:-}
fi
rm -rf "$work"
