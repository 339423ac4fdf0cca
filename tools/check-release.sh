#!/bin/sh
# Release checks of Windows executables and DLLs, read from their headers with objdump:
#   (a) they import system DLLs only (the C++ runtime, libgcc and winpthread are linked in), and a
#       program imports known DLLs only (see below);
#   (b) ASLR and DEP are on (DYNAMIC_BASE, NX_COMPAT; HIGH_ENTROPY_VA for 64-bit images), Setup.exe is
#       marked aware of Remote Desktop Session Hosts (TERMINAL_SERVER_AWARE: else such a host gives it
#       a Windows folder of the user's own, without IIS), and no section is both writable and
#       executable;
#   (c) the 32-bit Setup.exe fits its budget of 458 KiB (a tiny download next to any installer
#       people would pick instead; the budget makes every kilobyte that is added a decision);
#   (d) Setup.exe does not import the libraries it loads on first use (the common controls, the
#       shell, the automation library): a quiet run needs none of them, and an import costs every
#       start its load. A new call into one of them that is not in src/comctl32-delay.def (or not
#       looked up at run time) brings the import back silently; this says so.
#   tools/check-release.sh <file.exe|file.dll> [...]
# Prints one line per check and file; exits 1 when any check fails.
set -u
budget=468992
allowed="kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll shell32.dll ole32.dll oleaut32.dll
advapi32.dll uxtheme.dll msvcrt.dll shlwapi.dll version.dll"
# The known DLLs of Windows 10 (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs)
# among those: always loaded from the system directory.
knowndlls="kernel32.dll user32.dll gdi32.dll comdlg32.dll shell32.dll ole32.dll oleaut32.dll advapi32.dll
msvcrt.dll shlwapi.dll"
[ $# -gt 0 ] || { echo "usage: $0 <file.exe|file.dll> [...]" >&2; exit 2; }

failed=0
fail() { echo "FAIL  $1"; failed=1; }
pass() { echo "ok    $1"; }

for file in "$@"; do
    [ -f "$file" ] || { fail "$file: no such file"; continue; }
    format=$(x86_64-w64-mingw32-objdump -f "$file" 2>/dev/null | sed -n 's/.*file format //p' | head -n 1)
    case "$format" in
        pei-x86-64) objdump=x86_64-w64-mingw32-objdump; bits=64 ;;
        pei-i386) objdump=i686-w64-mingw32-objdump; bits=32 ;;
        *) fail "$file: not a PE image (${format:-unknown format})"; continue ;;
    esac
    name="$file ($format)"
    headers=$($objdump -p "$file")

    # (a) Imports.
    imports=$(printf '%s\n' "$headers" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
    bad=""
    for dll in $imports; do
        case " $(echo $allowed) " in *" $dll "*) continue ;; esac
        case "$dll" in api-ms-win-crt-*.dll) continue ;; esac
        bad="$bad $dll"
    done
    if [ -n "$bad" ]; then
        fail "$name imports non-system DLLs:$bad"
    else
        pass "$name imports only system DLLs: $(echo $imports)"
    fi
    # Imports are bound by the loader before any code of the program runs, so the program cannot
    # restrict their search: one that is not a known DLL is looked for in the program's own folder
    # first on Windows, where a planted copy would win. A program is started from wherever it was
    # downloaded to, so it fails; such a library is loaded at run time from the system directory
    # instead (LoadSystemLibrary). A DLL's imports are looked for in its own folder, the one it was
    # installed to: told, not failed.
    case "$(echo "$file" | tr 'A-Z' 'a-z')" in *.exe) program=1 ;; *) program=0 ;; esac
    unsafe=""
    for dll in $imports; do
        case " $(echo $knowndlls) " in *" $dll "*) continue ;; esac
        case "$dll" in api-ms-win-*) continue ;; esac   # API sets: resolved by the loader itself
        if [ "$dll" = comctl32.dll ] && grep -aq 'Microsoft.Windows.Common-Controls' "$file"; then
            continue   # the manifest binds version 6 from the side-by-side store, by full path
        fi
        if [ $program -eq 1 ]; then
            unsafe="$unsafe $dll"
        else
            echo "warn  $name imports $dll, not a known DLL: Windows looks for it beside the library first"
        fi
    done
    if [ -n "$unsafe" ]; then
        fail "$name imports DLLs that are not known DLLs, which Windows looks for beside the program first:$unsafe"
    elif [ $program -eq 1 ]; then
        pass "$name imports known DLLs only (comctl32, where imported, through its manifest)"
    fi
    case "$(basename "$file" | tr 'A-Z' 'a-z')" in
        setup.exe)
            eager=""
            for dll in comctl32.dll shell32.dll oleaut32.dll; do
                case " $(echo $imports) " in *" $dll "*) eager="$eager $dll" ;; esac
            done
            if [ -n "$eager" ]; then
                fail "$name imports$eager, which it should load on first use (see src/comctl32-delay.def)"
            else
                pass "$name loads the common controls, the shell and the automation library on first use"
            fi
            ;;
    esac

    # (b) Hardening flags and sections.
    characteristics=$(printf '%s\n' "$headers" | awk '$1 == "DllCharacteristics" { print $2 }')
    value=$((0x${characteristics:-0}))
    missing=""
    [ $((value & 0x40)) -ne 0 ] || missing="$missing DYNAMIC_BASE"
    [ $((value & 0x100)) -ne 0 ] || missing="$missing NX_COMPAT"
    if [ $bits -eq 64 ]; then
        [ $((value & 0x20)) -ne 0 ] || missing="$missing HIGH_ENTROPY_VA"
    fi
    case "$(basename "$file" | tr 'A-Z' 'a-z')" in
        setup.exe) [ $((value & 0x8000)) -ne 0 ] || missing="$missing TERMINAL_SERVER_AWARE" ;;
    esac
    if [ -n "$missing" ]; then
        fail "$name DllCharacteristics 0x$characteristics lacks$missing"
    else
        pass "$name DllCharacteristics 0x$characteristics"
    fi
    # objdump marks a section READONLY unless it is writable, and CODE when it holds code or is
    # executable: a section with CODE but without READONLY is writable and executable.
    wx=$($objdump -h "$file" | awk '/^ *[0-9]+ / { section = $2; next }
        section != "" { if ($0 ~ /CODE/ && $0 !~ /READONLY/) print section; section = "" }')
    if [ -n "$wx" ]; then
        fail "$name has writable and executable sections: $(echo $wx)"
    else
        pass "$name has no writable and executable section"
    fi

    # (c) Size.
    size=$(wc -c <"$file")
    base=$(basename "$file" | tr 'A-Z' 'a-z')
    if [ "$base" = setup.exe ] && [ $bits -eq 32 ]; then
        if [ "$size" -le $budget ]; then
            pass "$name size $size bytes ($((size / 1024)) KiB), budget $budget"
        else
            fail "$name size $size bytes ($((size / 1024)) KiB) is over the budget of $budget by $((size - budget))"
        fi
    else
        echo "info  $name size $size bytes ($((size / 1024)) KiB)"
    fi
done
exit $failed
