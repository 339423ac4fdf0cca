#!/bin/sh
# Builds the benchmarks and runs them under Wine in a private prefix, printing the figures: file
# copy throughput, start-up time and peak working set of Setup.exe.
#   tools/bench.sh [size|copy|startup|unattended|profile|readiness|recycle|upgrade] [builddir]
# size: the download, beside the peers' installers of the same seven files: the release archive
# (the 32-bit Setup.exe, built in <builddir>-i686, and the product files, packed by tools/package.sh) and NSIS's lzma and stored installers and an MSI of those files (each where makensis
# or wixl is installed: apt-get install nsis wixl);
# copy: the copy throughput only; startup: start-up time and working set only; unattended: a quiet
# installation's whole process against the wizard's Finish-to-box time; profile: where one
# installation's time goes, step by step (in-process); readiness: what the readiness check adds
# to a quiet installation (no IIS, a small and a 1 MB configuration), against a build of the
# commit before the check (READINESS_BEFORE=<commit> for another; built once in
# <builddir>-before-<commit>), and where its time goes; recycle: what looking for IIS's workers
# adds to a quiet installation over an installation, against the commit before it
# (RECYCLE_BEFORE=<commit> for another), and finding them in-process among 50 other processes;
# upgrade: a successful quiet upgrade against the build before the all-or-nothing installation
# (UPGRADE_BEFORE=<commit> for another); all eight by default.
# The build folder defaults to build/bench (x86_64, the architecture this machine runs).
# The prefix's C: drive lies in the build tree, so the files measured are on the real disk.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
part=all
case "${1:-}" in size | copy | startup | unattended | profile | readiness | recycle | upgrade) part=$1; shift ;; esac
build=${1:-build/bench}

if [ $part = all ] || [ $part = size ]; then
    echo "== The download (32-bit release archive, against the peers' installers of the same files) =="
    i686="$build-i686"
    [ -f "$i686/CMakeCache.txt" ] || cmake -S . -B "$i686" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DSETUP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$i686" -j "$(nproc)" --target Setup sample_product >/dev/null
    version=$(/usr/bin/python3 tools/peversion.py --product-version "$i686/sample-product/Setup.exe")
    staging=$(mktemp -d)
    mkdir "$staging/Setup-$version"
    cp -p "$i686/sample-product"/* "$staging/Setup-$version/"
    tools/package.sh "$staging/Setup-$version" >/dev/null
    ours=$(wc -c <"$staging/Setup-$version.zip")
    printf '%-44s %9d bytes\n' "Setup.exe (32-bit)" "$(wc -c <"$i686/sample-product/Setup.exe")"
    printf '%-44s %9d bytes\n' "release archive Setup-$version.zip (ours)" "$ours"
    peer() {   # name, installer: its size and ours against it
        printf '%-44s %9d bytes   ours / it %.2f\n' "$1" "$(wc -c <"$2")" "$(echo "$ours $(wc -c <"$2")" | awk '{ print $1 / $2 }')"
    }
    peers=$root/../shared/peers
    if command -v makensis >/dev/null && [ -f "$peers/nsis/peer.nsi" ]; then
        makensis -V1 -DSRC="$staging/Setup-$version" -DOUT="$staging/nsis_lzma.exe" "$peers/nsis/peer.nsi"
        makensis -V1 -DSRC="$staging/Setup-$version" -DOUT="$staging/nsis_store.exe" -DSTORE "$peers/nsis/peer.nsi"
        peer "NSIS installer, lzma solid" "$staging/nsis_lzma.exe"
        peer "NSIS installer, stored" "$staging/nsis_store.exe"
    else
        echo "(no NSIS installer: makensis or $peers/nsis/peer.nsi missing)"
    fi
    if command -v wixl >/dev/null && [ -f "$peers/msi/peer.wxs" ]; then
        # wixl takes the files' folder relative to its working folder
        (cd "$staging" && wixl -a x64 -D SRC="Setup-$version" -D EMPTY=0 -D REG=0 -D EXTERNAL=0 \
            -o "$staging/peer.msi" "$peers/msi/peer.wxs")
        peer "MSI, MSZIP cabinet inside" "$staging/peer.msi"
    else
        echo "(no MSI: wixl or $peers/msi/peer.wxs missing)"
    fi
    rm -rf "$staging"
    echo
    [ $part = size ] && exit 0
fi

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
