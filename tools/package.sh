#!/bin/sh
# Packs a laid-out release folder .../Setup-<version>/ (Setup.exe and the product files) for the
# deployment tools: writes the folder's SHA256SUMS (its files), then, beside the folder:
#   Setup-<version>.zip           the folder, byte for byte the same for the same files
#                                 (tools/make-zip.py; dated SOURCE_DATE_EPOCH, else the time of
#                                 the sources' last commit)
#   winget/<version>/             the winget manifest set for that archive (tools/winget-manifest.py)
#   SHA256SUMS                    the archive and the manifests
# The archive's address for the manifest is SETUP_RELEASE_URL (the http(s) folder where the
# archive will be published) followed by the archive's name; without it, a placeholder under the
# reserved .invalid domain, and the last line printed says so.
#   tools/package.sh <release folder>
set -eu
# Sorted and printed the same way everywhere (file order, digits).
export LC_ALL=C
tools=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: tools/package.sh <release folder Setup-<version>>" >&2; exit 2; }
folder=$(cd "$1" && pwd)
name=$(basename "$folder")
version=${name#Setup-}
[ "$version" != "$name" ] || { echo "package: $folder is not named Setup-<version>" >&2; exit 2; }
place=$(dirname "$folder")
archive="$name.zip"

epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
    epoch=$(git -C "$tools/.." log -1 --format=%ct 2>/dev/null || true)
fi
[ -n "$epoch" ] || { echo "package: no SOURCE_DATE_EPOCH and no git history to date the archive" >&2; exit 1; }

if [ -n "${SETUP_RELEASE_URL:-}" ]; then
    case "$SETUP_RELEASE_URL" in
    http://*|https://*|HTTP://*|HTTPS://*) ;;
    *) echo "package: SETUP_RELEASE_URL must be an http(s) address, not $SETUP_RELEASE_URL" >&2; exit 1 ;;
    esac
    # winget downloads the address as it stands: a blank would end it (write a space as %20).
    case "$SETUP_RELEASE_URL" in
    *[[:space:][:cntrl:]]*)
        echo "package: SETUP_RELEASE_URL must not hold a blank or a control character (write a space as %20): '$SETUP_RELEASE_URL'" >&2
        exit 1 ;;
    esac
    url="${SETUP_RELEASE_URL%/}/$archive"
    where="InstallerUrl $url"
else
    url="https://release-url-not-set.invalid/$archive"
    where="PLACEHOLDER InstallerUrl $url: set SETUP_RELEASE_URL to the folder the archive is published in"
fi

cd "$folder"
rm -f SHA256SUMS
sha256sum -- * >SHA256SUMS.partial
mv SHA256SUMS.partial SHA256SUMS
cd "$place"
rm -f "$archive" SHA256SUMS
/usr/bin/python3 "$tools/make-zip.py" "$name" "$archive" "$epoch"
rm -rf "winget/$version"
/usr/bin/python3 "$tools/winget-manifest.py" "$name/Setup.exe" "$archive" "$url" "winget/$version"
sha256sum -- "$archive" "winget/$version"/*.yaml >SHA256SUMS
echo "winget manifest: $where"
