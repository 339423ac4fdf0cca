#!/bin/sh
# Installs what building and testing need on a Debian machine, when it is missing.
set -eu
packages="cmake make g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-win32 binutils-mingw-w64-x86-64
binutils-mingw-w64-i686 mingw-w64-tools googletest wine64 wine xvfb xauth x11-utils imagemagick locales
osslsigncode openssl
python3-jsonschema python3-yaml"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
