#!/bin/sh
# Makes the release folder build/release/Setup-<version>/: the 32-bit (i686) Setup.exe and the
# product files it installs (the sample product), with SHA256SUMS of its files. The version is the
# project's version in CMakeLists.txt, as the built Setup.exe carries it in its version resource.
# The files pass the release checks (tools/check-release.sh) first.
# Beside the folder (tools/package.sh): Setup-<version>.zip of it, reproducible byte for byte; the
# winget manifest set for that archive in winget/<version>/; and SHA256SUMS of those.
#   tools/release.sh
# The manifest's InstallerUrl is $SETUP_RELEASE_URL/Setup-<version>.zip (SETUP_RELEASE_URL: the
# http(s) folder the archive will be published in); without it a placeholder under the reserved
# .invalid domain, and the release says so.
# Signing: with SETUP_SIGN_PKCS12 (a PKCS#12 certificate file) and SETUP_SIGN_PASSWORD in the
# environment, Setup.exe and Quenby.ocx are signed with Authenticode (tools/sign.sh; a time stamp too
# when SETUP_SIGN_TIMESTAMP_URL names a server). Without them the release is made unsigned, and says
# so. Either way the unsigned images, in build/release/i686/sample-product, stay as built: the same
# bytes as any other build of these sources, and the same as a signed file with its signature removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/deps.sh

build=build/release/i686
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DSETUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Setup sample_product >/dev/null
product="$build/sample-product"
tools/check-release.sh "$product/Setup.exe" "$product/Quenby.ocx"
# The version the program carries, which came from the project's version in CMakeLists.txt.
version=$(/usr/bin/python3 tools/peversion.py --product-version "$product/Setup.exe")
[ -n "$version" ] || { echo "no version in $product/Setup.exe" >&2; exit 1; }

out="build/release/Setup-$version"
rm -rf "$out"
mkdir -p "$out"
cp "$product"/* "$out/"
if [ -n "${SETUP_SIGN_PKCS12:-}" ]; then
    signing="signed with $(basename "$SETUP_SIGN_PKCS12")"
    tools/sign.sh "$out/Setup.exe" "$out/Quenby.ocx" || { rm -rf "$out"; echo "signing failed: no release" >&2; exit 1; }
else
    signing="UNSIGNED: no certificate given (SETUP_SIGN_PKCS12, SETUP_SIGN_PASSWORD); Windows will show an unknown publisher"
fi
manifest=$(tools/package.sh "$out") || { echo "packing the release failed" >&2; exit 1; }

echo
echo "Release $version in $out, $signing:"
ls -l "$out" | sed 1d
echo
cat "$out/SHA256SUMS"
echo
echo "Archive and winget manifest beside it, in build/release:"
cat build/release/SHA256SUMS
echo "$manifest"
