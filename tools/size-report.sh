#!/bin/sh
# What each piece costs in the 32-bit Setup.exe: builds it with a linker map (build/size-report by
# default) and sums the sizes of the input sections the linker kept, by section and library, and
# by object in a build without link-time optimisation (<builddir>-objects).
#   tools/size-report.sh [builddir] [number of objects to list, default 30]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/size-report}
top=${2:-30}
mkdir -p "$build" "$build-objects"
build=$(cd "$build" && pwd)
# The shipped build (optimised as one unit at link time, where our own objects become one), and
# the same without that step, whose map still tells our objects apart.
for b in "$build:ON" "$build-objects:OFF"; do
    cmake -S . -B "${b%:*}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DSETUP_BUILD_TESTS=OFF \
        -DSETUP_LTO="${b##*:}" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=$(cd "${b%:*}" && pwd)/Setup.map" >/dev/null
    cmake --build "${b%:*}" -j "$(nproc)" --target Setup >/dev/null
done
echo "i686 Setup.exe: $(wc -c <"$build/src/Setup.exe") bytes (budget 468992)"
echo "  (without link-time optimisation: $(wc -c <"$build-objects/src/Setup.exe") bytes; its objects are listed last)"
python3 - "$build/Setup.map" "$build-objects/Setup.map" "$top" <<'PY'
import collections, re, sys

entry = re.compile(r"^ (\.\S+|COMMON)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
alone = re.compile(r"^ (\.\S+|COMMON)\s*$")
cont = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def read_map(path):
    """The kept input sections' sizes: by output section, library, (library, object), and the
    .eh_frame part by library."""
    lines = open(path, errors="replace").read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    by_section, by_lib, by_object, eh_by_lib = (collections.Counter() for _ in range(4))
    out, pending = None, None
    for line in lines[start:]:
        m = re.match(r"^(\.\S+)(\s|$)", line)
        if m:
            out, pending = m.group(1), None
            continue
        m = entry.match(line)
        if m:
            size, origin = int(m.group(3), 16), m.group(4)
        else:
            if alone.match(line):
                pending = True
                continue
            m = cont.match(line) if pending else None
            pending = None
            if not m:
                continue
            size, origin = int(m.group(2), 16), m.group(3)
        if not size or out is None:
            continue
        library = re.sub(r"\(.*\)$", "", origin.strip()).split("/")[-1]
        member = re.search(r"\(([^)]*)\)$", origin)
        member = member.group(1) if member else library
        by_section[out] += size
        if out in (".bss", ".tls"):
            continue
        by_lib[library] += size
        by_object[(library, member)] += size
        if out == ".eh_frame":
            eh_by_lib[library] += size
    return by_section, by_lib, by_object, eh_by_lib


by_section, by_lib, _, eh_by_lib = read_map(sys.argv[1])
top = int(sys.argv[3])
print("\nBy output section (bytes; .bss takes no file space):")
for name, size in by_section.most_common():
    print(f"  {name:12} {size:8d}")
print("\nBy library (file-backed sections, .eh_frame included; our own code is the ltrans object):")
for name, size in by_lib.most_common(20):
    print(f"  {name:34} {size:8d}   of it .eh_frame {eh_by_lib[name]:6d}")
by_object = read_map(sys.argv[2])[2]
print(f"\nLargest {top} objects, built without link-time optimisation (it inlines across them and drops what")
print("no one calls, so each costs less in the shipped build):")
for (library, member), size in by_object.most_common(top):
    print(f"  {library:20} {member:44} {size:8d}")
PY
