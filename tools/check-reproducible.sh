#!/bin/sh
# Reproducible builds: Setup.exe is configured and built twice for each architecture, the second
# time from a copy of the sources at another path and in a build folder of another name and depth
# (as a fresh clone elsewhere would be); the two results must be the same byte for byte. Then the
# release archive and its winget manifest set (tools/package.sh) are made from each 32-bit build's
# product folder, the second time from copies with other file times, permissions and creation
# order, under another time zone and umask; the two archives, manifest sets and SHA256SUMS must
# be the same byte for byte too.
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
        cmake --build "$dir" -j "$jobs" --target Setup sample_product >/dev/null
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

# The release archive and manifests of each i686 build, packed as tools/release.sh packs them.
version=$(/usr/bin/python3 tools/peversion.py --product-version "$work/i686-a/sample-product/Setup.exe")
# pack <product folder> <packing folder> <ls option: copy order> <file time> <file mode> <time zone>
#      <umask> <locale>
pack() {
    mkdir -p "$2/Setup-$version"
    for file in $(ls "$3" "$1"); do cp "$1/$file" "$2/Setup-$version/"; done
    touch -d "$4" "$2/Setup-$version"/* "$2/Setup-$version"
    chmod "$5" "$2/Setup-$version"/*
    (umask "$7" && TZ="$6" LANG="$8" SETUP_RELEASE_URL=https://example.invalid/quennix \
        tools/package.sh "$2/Setup-$version" >/dev/null)
}
pack "$work/i686-a/sample-product" "$work/pack-a" -1 "2001-02-03 04:05:06" 644 UTC 022 C.UTF-8
pack "$work/another/folder/i686-b/sample-product" "$work/another/pack-b" -r "2030-12-31 23:59:58" 755 \
    Pacific/Chatham 077 en_US.UTF-8
manifests=$(cd "$work/pack-a" && ls "winget/$version"/*)
for file in "Setup-$version/SHA256SUMS" "Setup-$version.zip" SHA256SUMS $manifests; do
    a="$work/pack-a/$file"
    b="$work/another/pack-b/$file"
    sha256sum "$a" "$b" | sed "s|$work/||"
    if cmp "$a" "$b"; then
        echo "ok    $file is reproducible"
    else
        echo "FAIL  $file differs between the two packings"
        status=1
    fi
done
exit $status
