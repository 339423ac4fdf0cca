#!/usr/bin/env bash
# Quiet installation, whole process, against the peer installers' silent runs: Setup.exe /quiet
# /dir=<new folder> beside NSIS /S /D=<new folder> (lzma, stored, and the empty floor installer),
# and a window-subsystem program that ends at once (the floor of any process here; bench/bench_exit.c),
# interleaved round by round in one Wine prefix, each timed by the peer bench's launcher from
# CreateProcess to the process's end. Uses the peer bench of ../shared/peers (its lib.sh and the
# installers and launcher that its run.sh built into $OUT, /tmp/peers-build by default):
#   ../shared/peers/run.sh first (SKIP_BIG=1 is enough), then
#   tools/peers-quiet.sh [rounds]          (OURS_SRC=build/x86_64/sample-product by default)
# The installations go to a fresh folder under $WORK_ROOT (/var/lib/peers-bench by default), deleted
# at the end. OVER=1: each installer installs over its own installation of the round before (round 0 makes it),
# instead of into a new folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PEERS=${PEERS:-$root/../shared/peers}
HERE=$PEERS
source "$PEERS/lib.sh"
rounds=${1:-15}
OURS_SRC=${OURS_SRC:-$root/build/x86_64/sample-product}
for f in "$OUT/plaunch.exe" "$OUT/keepdesk.exe" "$OUT/small/nsis_lzma.exe" "$OUT/small/nsis_store.exe" "$OUT/small/nsis_empty.exe"; do
    [ -f "$f" ] || { echo "missing $f: run $PEERS/run.sh first (it builds the peers into $OUT)" >&2; exit 1; }
done
# Not under /tmp: Setup rightly warns of a folder above its target that everyone can change, and the
# installations are made where only root can change the folders above them (as the peer bench does).
WORK_ROOT=${WORK_ROOT:-/var/lib/peers-bench}
mkdir -p "$WORK_ROOT" && chmod 0755 "$WORK_ROOT"
WORK=$(mktemp -d "$WORK_ROOT/quiet-XXXX")
trap cleanup EXIT
mkdir -p "$WORK/small"
cp -p "$OURS_SRC"/* "$WORK/small/"
floor_exe=${FLOOR_EXE:-$root/build/x86_64/bench/bench_exit.exe}
[ -f "$floor_exe" ] || { echo "missing $floor_exe: build the benchmarks first (tools/bench.sh)" >&2; exit 1; }
cp -p "$floor_exe" "$WORK/exit_at_once.exe"
start_xvfb
start_wine

raw="$WORK/raw.txt"
OVER=${OVER:-0}
for i in $(seq 0 "$rounds"); do   # round 0 warms up
    for p in floor ours nsis_lzma nsis_store nsis_empty; do
        t="$WORK/target"
        [ "$OVER" = 1 ] && t="$WORK/target-$p"
        [ "$OVER" = 1 ] || rm -rf "$t"
        case $p in
            ours) line=$(launch wait ours --cwd "$(winpath "$WORK/small")" -- "$(winpath "$WORK/small/Setup.exe")" /quiet "/dir=$(winpath "$t")")
                  v=$(verify "$t" "$WORK/small" Quenby.key) ;;
            floor) line=$(launch wait floor -- "$(winpath "$WORK/exit_at_once.exe")"); v=1 ;;
            nsis_empty) line=$(run_nsis "$p" "$OUT/small/$p.exe" "$t" "") ; v=1 ;;
            *) line=$(run_nsis "$p" "$OUT/small/$p.exe" "$t" "$WORK/small") ; v=1 ;;
        esac
        [ "$i" -gt 0 ] && echo "round=$i prog=$p $line verified=$v" >>"$raw"
        [ "$OVER" = 1 ] || rm -rf "$t"
    done
done
python3 - "$raw" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    d = dict(re.findall(r"(\w+)=([^ ]+)", line))
    ms = float(d["exit"]) if "exit" in d else None
    if ms is None or d.get("ok") != "1" or d.get("rc") != "0" or d.get("verified") == "0":
        print("not counted:", line.strip()); continue
    rows.setdefault(d["prog"], {})[int(d["round"])] = ms
med = {p: statistics.median(v.values()) for p, v in rows.items()}
print("| program | whole process, ms (median [min-max]) | ours / program (median of per-round ratios) |")
print("|---|---|---|")
for p, v in rows.items():
    vals = sorted(v.values())
    ratios = [rows["ours"][r] / v[r] for r in v if r in rows.get("ours", {})]
    ratio = "-" if p == "ours" else "%.2f" % statistics.median(ratios)
    print("| %s | %.0f [%.0f-%.0f] | %s |" % (p, med[p], vals[0], vals[-1], ratio))
PY
