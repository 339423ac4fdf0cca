#!/bin/sh
# The whole check, from a fresh Debian machine: install what is missing, build both
# architectures, run every test under Wine. Every part runs even when an earlier one failed; the
# summary at the end names what failed, what needed a retry and what was skipped, and the exit
# code is non-zero when anything failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/deps.sh
jobs=$(nproc)

for arch in x86_64 i686; do
    tests=ON
    # This kernel runs no 32-bit code: the i686 build has no unit tests, and its Setup.exe is smoke
    # run under emulation after the x86_64 suite.
    [ "$arch" = i686 ] && tests=OFF
    cmake -S . -B "build/$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake" -DSETUP_BUILD_TESTS=$tests >/dev/null
    cmake --build "build/$arch" -j "$jobs"
done
set +e

# Release checks of the shipped files (system imports only, ASLR/DEP, no writable code, the size
# budget) and reproducible builds; their verdict comes after the test run.
release=0
tools/check-release.sh build/x86_64/src/Setup.exe build/i686/src/Setup.exe \
    build/x86_64/sample-product/Quenby.ocx build/i686/sample-product/Quenby.ocx || release=1
tools/check-reproducible.sh || release=1
# Signing a release with a throwaway certificate: it verifies, and a changed byte breaks it.
tools/check-signing.sh build/i686 || release=1
# The release archive and winget manifest set of the build we ship, checked against the public
# schemas (../shared/schemas beside the checkout) and the program (the x86_64 suite checks its
# own set, the check's refusal of broken sets and an installation with the manifest's switches).
tools/check-packaging.sh build/i686 || release=1

# The suite; the wrapper of each test program lists the cases that skipped here.
skipped_cases=build/x86_64/skipped-cases.txt
rm -f "$skipped_cases"
suite=0
ctest --test-dir build/x86_64 --output-on-failure || suite=1

# The build we ship, the i686 Setup.exe, driven end to end under the emulated 32-bit Wine. Exit
# code 77: this machine cannot run it at all (the reason is its last line).
smoke_log=build/i686/smoke-run.log
mkdir -p build/i686
{ tools/smoke-i686.sh build/i686; echo "i686 smoke run exit code: $?"; } 2>&1 | tee "$smoke_log"
smoke=$(sed -n 's/^i686 smoke run exit code: //p' "$smoke_log" | tail -n 1)
[ -n "$smoke" ] || smoke=1

echo
echo "=== Summary"
failed=""
retried=""
skipped=""
if [ $suite -eq 0 ]; then
    echo "x86_64 suite: passed"
else
    echo "x86_64 suite: FAILED (see ctest's list above)"
    failed="$failed x86_64 suite;"
fi
if [ $release -eq 0 ]; then
    echo "release checks: passed"
else
    echo "release checks: FAILED (see above)"
    failed="$failed release checks;"
fi
smoke_line=$(grep '^i686 smoke run \(passed\|FAILED\|SKIPPED\)' "$smoke_log" | tail -n 1)
echo "${smoke_line:-i686 smoke run: no verdict (it ended early, see above)}"
case "$smoke" in
    0) ;;
    77) skipped="$skipped the i686 smoke run ($(echo "$smoke_line" | sed 's/^i686 smoke run SKIPPED: //'));" ;;
    *) failed="$failed i686 smoke run;" ;;
esac
smoke_retried=$(sed -n 's/^i686 smoke run: a retry was needed for: *//p' "$smoke_log" | tail -n 1)
[ -z "$smoke_retried" ] || retried="$retried i686 smoke run ($smoke_retried);"
if [ -s "$skipped_cases" ]; then
    echo "Cases skipped on this machine:"
    sed 's/^/  /' "$skipped_cases"
    skipped="$skipped $(wc -l <"$skipped_cases") test cases (listed above);"
fi

strip() { echo "$1" | sed 's/^ //; s/;$//'; }
if [ -n "$failed" ]; then
    line="FAILED: $(strip "$failed")"
else
    line="All checks passed"
fi
[ -z "$retried" ] || line="$line; RETRIED: $(strip "$retried")"
[ -z "$skipped" ] || line="$line; SKIPPED: $(strip "$skipped")"
echo "$line"
[ -z "$failed" ]
