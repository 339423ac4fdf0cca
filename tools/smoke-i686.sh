#!/bin/sh
# The smoke run of the build we ship: the 32-bit Setup.exe of <build> (default build/i686), run by
# the 32-bit Wine under user-mode emulation (qemu-i386-static), since this kernel runs no 32-bit
# code. setup_smoke drives it through three cases: the window opens with its texts; a typed directory
# installs the sample product; a component without its entry point shows the error box and the
# window stays. The emulation is slow and now and then flaky: each case gets one retry and long time
# limits; a retry is printed when it happens and again on the last line, so that an intermittent
# fault in the program does not hide behind it.
#   tools/smoke-i686.sh [build dir [case ...]]      (cases: window install noentry, default all)
# Needs root (or sudo) for the packages and for binfmt_misc. Only where this machine cannot run it
# at all (no root, binfmt_misc cannot be mounted or take the emulator) is the run skipped: exit
# code 77 and "SKIPPED" with the reason on the last line. Anything else that goes wrong (a package
# that does not install, the 32-bit Wine that does not start, a case that fails) fails the run.
#
# The registration of the emulator for 32-bit ELF programs is machine-wide: it is made under a name
# of our own for the length of the run only, and removed however the run ends.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(cd "${1:-build/i686}" && pwd)
[ $# -gt 0 ] && shift
cases=${*:-window install noentry}
state="$build/smoke"
binfmt=/proc/sys/fs/binfmt_misc
entry="$binfmt/quenby-smoke-i386"
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver
case_limit=900   # seconds for one attempt of one case, Wine's start in the emulator included

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
skip() { echo "i686 smoke run SKIPPED: $*"; exit 77; }

if [ -n "$sudo" ] && ! sudo -n true 2>/dev/null; then
    skip "neither root nor sudo without a password, needed for binfmt_misc"
fi

# binfmt_misc first: without it nothing else is worth installing.
mounted_here=0
if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || skip "binfmt_misc cannot be mounted at $binfmt"
    mounted_here=1
fi

# The 32-bit Wine and the emulator (Debian packages). Installing wine32 upgrades some 64-bit
# libraries to match; the 64-bit loader /usr/lib/wine/wine64 the tests use keeps working.
missing=""
for p in qemu-user-static wine32:i386 wine32-preloader:i386; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
fi

stop() {
    [ -n "${WINEPREFIX:-}" ] && "$wineserver" -k </dev/null >/dev/null 2>&1
    if [ -s "$state/xvfb.pid" ]; then
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null
        rm -f "$state/xvfb.pid"
    fi
    [ -e "$entry" ] && echo -1 | $sudo tee "$entry" >/dev/null
    if [ $mounted_here -eq 1 ] && [ "$(ls "$binfmt" | grep -cv '^\(register\|status\)$')" -eq 0 ]; then
        $sudo umount "$binfmt" 2>/dev/null
    fi
    return 0
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

# 32-bit ELF (executables and shared objects) to the emulator. F: the kernel opens the emulator now,
# so that Wine's own child processes, started from inside the emulation, find it too.
[ -e "$entry" ] && echo -1 | $sudo tee "$entry" >/dev/null
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":quenby-smoke-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" | $sudo tee "$binfmt/register" \
    >/dev/null 2>&1 || skip "qemu-i386-static cannot be registered with binfmt_misc"
"$wine" --version >/dev/null 2>&1 || { echo "i686 smoke run FAILED: the 32-bit Wine does not start under the emulator"; exit 1; }

product="$build/sample-product"
smoke="$build/tests/e2e/setup_smoke.exe"
noentry="$build/fixtures/fixture_server_noentry.dll"
for f in "$product/Setup.exe" "$smoke" "$noentry"; do
    [ -f "$f" ] || { echo "i686 smoke run FAILED: $f is missing (build $build first)"; exit 1; }
done

# A 32-bit prefix of its own, with its own X server.
mkdir -p "$state"
export WINEPREFIX="$state/wineprefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installers; and no debugger on a crash: in the emulation it hangs.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
"$wineserver" -k </dev/null >/dev/null 2>&1 || true
rm -f "$state/display.num"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display.num" </dev/null >/dev/null 2>&1 &
echo $! >"$state/xvfb.pid"
i=0
while [ ! -s "$state/display.num" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$state/display.num" ] || { echo "i686 smoke run FAILED: Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$state/display.num")"

started=$(date +%s)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the 32-bit prefix $WINEPREFIX (slow under the emulator)"
    timeout $case_limit "$wine" wineboot -i </dev/null >/dev/null 2>&1 ||
        { echo "i686 smoke run FAILED: wineboot failed (exit code $?)"; exit 1; }
fi
# The USB and HID bus drivers crash in the emulation, and every start of the prefix then waits for
# their driver host: they are not needed here. Without a window manager, every closing window would
# wait for one.
for service in winebus wineusb; do
    "$wine" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start /t REG_DWORD /d 4 /f \
        </dev/null >/dev/null 2>&1
done
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
# The server writes the registry out when it ends, not when wineboot does.
"$wineserver" -k </dev/null >/dev/null 2>&1 || true
[ -f "$WINEPREFIX/system.reg" ] || { echo "i686 smoke run FAILED: wineboot made no prefix"; exit 1; }
"$wineserver" -p </dev/null >/dev/null 2>&1
echo "32-bit prefix ready after $(($(date +%s) - started)) s: $WINEPREFIX, DISPLAY=$DISPLAY"

# The cases install in the prefix's own C: drive, not beside the build: a checkout under /tmp
# (mode 1777, whose sticky bit Wine does not show) would have Setup rightly warn that everyone may
# take the installation folder away there, and that box would stand before "Installation Complete!".
scratch='C:\smoke'
failed=""
retried=""
for name in $cases; do
    attempt=1
    while :; do
        t0=$(date +%s)
        echo "--- $name (attempt $attempt)"
        status=0
        timeout $case_limit "$wine" "$smoke" $name "$product" "$scratch" "$noentry" </dev/null 2>&1 || status=$?
        echo "--- $name: exit code $status after $(($(date +%s) - t0)) s"
        [ $status -eq 0 ] && break
        if [ $attempt -eq 2 ]; then
            failed="$failed $name"
            break
        fi
        [ $status -eq 124 ] && echo "--- $name timed out after $case_limit s"
        echo "--- $name failed: RETRYING once (the emulation is occasionally flaky)"
        # Whatever the failed attempt left running in the prefix goes first.
        "$wineserver" -k </dev/null >/dev/null 2>&1 || true
        "$wineserver" -p </dev/null >/dev/null 2>&1
        retried="$retried $name"
        attempt=2
    done
done

echo
note=""
if [ -n "$retried" ]; then
    echo "i686 smoke run: a retry was needed for:$retried"
    note="; RETRIED:$retried"
fi
if [ -n "$failed" ]; then
    echo "i686 smoke run FAILED:$failed$note"
    exit 1
fi
echo "i686 smoke run passed: $cases ($(($(date +%s) - started)) s)$note"
