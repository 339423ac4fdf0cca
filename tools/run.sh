#!/bin/sh
# Runs the product: builds the x86_64 Setup.exe and the sample product folder it installs from, and
# starts the wizard in that folder under Wine, in a private prefix (<build>/run/wineprefix).
#   With $DISPLAY set: the wizard opens on your display and you drive it.
#   Without a display: the wizard runs in a private X server, where setup_driver types a scratch
#   directory (R:\Quennix, that is <build>/run/drive-r/Quennix), presses Finish and answers every box,
#   printing each step and each message the user would have read, and saves a screenshot.
#   tools/run.sh [build dir, default build/x86_64]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/x86_64}
tools/deps.sh
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake >/dev/null
cmake --build "$build" -j "$(nproc)" --target sample_product setup_driver
build=$(cd "$build" && pwd)
product="$build/sample-product"
state="$build/run"
mkdir -p "$state"
wine=/usr/lib/wine/wine64
# Stops the prefix (and its X server) whichever way the run ends.
stop() { "$root/tools/wine-prefix.sh" stop "$state" >/dev/null; }

if [ -n "${DISPLAY:-}" ]; then
    SETUP_TEST_DISPLAY="$DISPLAY" tools/wine-prefix.sh start "$state" >/dev/null
    trap stop EXIT
    trap 'exit 130' INT TERM
    export WINEPREFIX="$state/wineprefix" WINEDEBUG=-all
    # On a desktop with a window manager, let it frame and move the window.
    $wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d Y /f >/dev/null 2>&1
    echo "Starting the wizard in $product on $DISPLAY"
    cd "$product"
    $wine Setup.exe
    echo "The wizard has ended."
else
    tools/wine-prefix.sh start "$state" >/dev/null
    trap stop EXIT
    trap 'exit 130' INT TERM
    export WINEPREFIX="$state/wineprefix" WINEDEBUG=-all DISPLAY="$(cat "$state/wine-state/display")"
    rm -rf "$state/drive-r/Quennix"
    shot="$state/wizard.png"
    rm -f "$shot"
    echo "No display: running the wizard in a private X server ($DISPLAY) and installing into R:\\Quennix"
    status=0
    $wine "$build/tests/e2e/setup_driver.exe" install "$product" 'R:\Quennix' "$shot" || status=$?
    echo "Files in R:\\Quennix ($state/drive-r/Quennix):"
    ls -l "$state/drive-r/Quennix" 2>/dev/null || echo "  (none)"
    if [ -f "$state/drive-r/Quennix/Quenby.key" ]; then
        echo "Installation record Quenby.key:"
        sed 's/^/  /' "$state/drive-r/Quennix/Quenby.key"
    fi
    [ -s "$shot" ] && echo "Screenshot: $shot"
    exit $status
fi
