#!/bin/sh
# Starts or stops the private Wine prefix (and the X server) that the tests run in.
#   wine-prefix.sh start <dir> [keeper.exe]
#                                prefix in <dir>/wineprefix, Xvfb, drives R:, Q: and P:; a keeper
#                                program, when given, runs in the prefix until it stops
#   wine-prefix.sh stop <dir>
# Everything started here writes to /dev/null: Wine's background services outlive the first
# process and would otherwise hold the caller's pipes (ctest's) open.
set -u
dir=$(cd "$2" && pwd)
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
state="$dir/wine-state"
keeper=${3:-}

start() {
    mkdir -p "$state" "$dir/drive-r" "$dir/drive-q" "$dir/drive-p"
    stop_quietly

    # An X server of our own, for the window tests and for anything that wants a display.
    if [ -z "${SETUP_TEST_DISPLAY:-}" ]; then
        # A number left by the last run would be read before Xvfb truncates the file.
        rm -f "$state/display.num" "$state/display"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display.num" \
            </dev/null >/dev/null 2>&1 &
        echo $! >"$state/xvfb.pid"
        i=0
        while [ ! -s "$state/display.num" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -s "$state/display.num" ] || { echo "Xvfb did not start" >&2; exit 1; }
        echo ":$(cat "$state/display.num")" >"$state/display"
    else
        echo "$SETUP_TEST_DISPLAY" >"$state/display"
    fi
    export DISPLAY="$(cat "$state/display")"

    # The server is started persistent before anything else runs in the prefix: a "wineserver -p"
    # after wineboot finds wineboot's own server still running and leaves it with the default
    # timeout, so the prefix (server, services, desktop) would shut down between two test programs
    # and start again under the next one, racing its first window.
    # The server refuses to start for a prefix folder that does not exist yet; wine fills an
    # empty one.
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    # No Mono or Gecko installers: they would ask on the display and wait.
    WINEDLLOVERRIDES="mscoree,mshtml=" $WINE wineboot -i </dev/null >/dev/null 2>&1
    # Without a window manager, every closing window would wait for one.
    $WINE reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1

    # Every run of Setup.exe that changes the machine without /log= leaves a log of its own in
    # %TEMP%: the last suite's go, so that the prefix, kept from run to run, does not fill with them.
    rm -f "$WINEPREFIX"/drive_c/users/*/Temp/"Zorvik.Quennix Setup "*.log

    # R: is a plain scratch folder; Q: a tiny tmpfs that fills up, for the full-disk tests.
    rm -f "$WINEPREFIX/dosdevices/r:" "$WINEPREFIX/dosdevices/q:"
    ln -s "$dir/drive-r" "$WINEPREFIX/dosdevices/r:"
    # Without the right to mount (not root, or a container without it) Q: stays unmapped and the
    # full-disk cases skip, saying why.
    if [ "$(id -u)" -eq 0 ] &&
        { mountpoint -q "$dir/drive-q" || mount -t tmpfs -o size=256k tmpfs "$dir/drive-q" 2>/dev/null; }; then
        ln -s "$dir/drive-q" "$WINEPREFIX/dosdevices/q:"
    else
        echo "warning: no tmpfs for drive Q:, the full-disk tests will skip" >&2
    fi
    # P: a read-only tmpfs holding readonly.bin ("old"): a file that nobody may write, root
    # included (Wine keeps the read-only attribute in the Unix permissions, which do not bind root).
    rm -f "$WINEPREFIX/dosdevices/p:"
    if [ "$(id -u)" -eq 0 ] &&
        { mountpoint -q "$dir/drive-p" ||
            { mount -t tmpfs -o size=64k tmpfs "$dir/drive-p" 2>/dev/null &&
                printf old >"$dir/drive-p/readonly.bin" && mount -o remount,ro "$dir/drive-p"; }; }; then
        ln -s "$dir/drive-p" "$WINEPREFIX/dosdevices/p:"
    else
        echo "warning: no read-only tmpfs for drive P:" >&2
    fi
    # Wine ends the desktop's process a moment after the last program on it has gone, and the next
    # window waits for it to come back: a program that stays on the desktop keeps it (ended with
    # the server).
    if [ -n "$keeper" ]; then
        $WINE "$keeper" </dev/null >/dev/null 2>&1 &
    fi
    echo "Wine prefix ready: $WINEPREFIX, DISPLAY=$DISPLAY"
}

stop_quietly() {
    "$WINESERVER" -k </dev/null >/dev/null 2>&1
    if [ -s "$state/xvfb.pid" ]; then
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null
        rm -f "$state/xvfb.pid"
    fi
    if mountpoint -q "$dir/drive-q" 2>/dev/null; then umount "$dir/drive-q"; fi
    if mountpoint -q "$dir/drive-p" 2>/dev/null; then umount "$dir/drive-p"; fi
    return 0
}

case "$1" in
    start) start ;;
    stop) stop_quietly; echo "Wine prefix stopped" ;;
    *) echo "usage: $0 start|stop <dir>" >&2; exit 2 ;;
esac
