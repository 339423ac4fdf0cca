#!/bin/sh
# Reproducible builds: Setup.exe is configured and built twice for each architecture, the second
# time from a copy of the sources at another path and in a build folder of another name and depth
# (as a fresh clone elsewhere would be); the two results must be the same byte for byte.
#   tools/check-reproducible.sh [workdir]     (default build/reproducible; it is emptied first)
# Prints the SHA-256 of each result; exits 1 when a pair differs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=${1:-build/reproducible}
jobs=$(nproc)
rm -rf "$work"
mkdir -p "$work/sources-copy"
tar --exclude=./build --exclude=./.git -cf - . | (cd "$work/sources-copy" && tar -xf -)

status=0
for arch in i686 x86_64; do
    first="$work/$arch-a"
    second="$work/another/folder/$arch-b"
    for pair in ".:$first" "$work/sources-copy:$second"; do
        sources=${pair%%:*}
        dir=${pair#*:}
        cmake -S "$sources" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" -DSETUP_BUILD_TESTS=OFF \
            >/dev/null
        cmake --build "$dir" -j "$jobs" --target Setup >/dev/null
    done
    a="$first/src/Setup.exe"
    b="$second/src/Setup.exe"
    sha256sum "$a" "$b" | sed "s|$work/||"
    if cmp "$a" "$b"; then
        echo "ok    $arch Setup.exe is reproducible"
    else
        echo "FAIL  $arch Setup.exe differs between the two builds"
        status=1
    fi
done
exit $status
