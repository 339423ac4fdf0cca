#!/bin/sh
# Packs a build's sample product as tools/release.sh packs a release (the folder Setup-<version>/
# with SHA256SUMS, the archive, the winget manifest set; tools/package.sh), in <build>/packaging,
# and checks the manifest set against the schemas, the program's sources, the built Setup.exe and
# the archive (tools/check-winget.py). Then takes the archive apart into <build>/packaging/extracted,
# as winget does, and writes <build>/packaging/install-plan.txt: what the installation under Wine
# with the manifest's own switches reads (tests/packaging).
#   tools/check-packaging.sh [build dir]     (default build/i686, the build we ship)
# Exits 1 when the set fails a check, 2 when the check cannot run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/i686}" && pwd)
product="$build/sample-product"
[ -f "$product/Setup.exe" ] || { echo "check-packaging: no $product/Setup.exe: build first" >&2; exit 2; }

version=$(/usr/bin/python3 "$root/tools/peversion.py" --product-version "$product/Setup.exe")
work="$build/packaging"
folder="$work/Setup-$version"
rm -rf "$work"
mkdir -p "$folder"
cp "$product"/* "$folder/"
# The placeholder address: what a release made without SETUP_RELEASE_URL carries.
SETUP_RELEASE_URL='' "$root/tools/package.sh" "$folder" >/dev/null
/usr/bin/python3 "$root/tools/check-winget.py" "$work/winget/$version" --setup "$folder/Setup.exe" \
    --archive "$work/Setup-$version.zip" --plan "$work/install-plan.txt"
/usr/bin/python3 -m zipfile -e "$work/Setup-$version.zip" "$work/extracted"
