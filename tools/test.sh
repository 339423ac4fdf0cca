#!/bin/sh
# The whole check, from a fresh Debian machine: install what is missing, build both
# architectures, run every test under Wine.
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

ctest --test-dir build/x86_64 --output-on-failure
# The build we ship, the i686 Setup.exe, driven end to end under the emulated 32-bit Wine.
smoke=0
tools/smoke-i686.sh build/i686 || smoke=1
[ $release -eq 0 ] || { echo "release checks failed (see above)"; exit 1; }
[ $smoke -eq 0 ] || { echo "the i686 smoke run failed (see above)"; exit 1; }
