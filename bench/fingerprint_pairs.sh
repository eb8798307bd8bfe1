#!/usr/bin/env bash
# fingerprint_pairs.sh BEFORE AFTER [ROUNDS]: times `fingerprint` of the bench
# data sets (big, many, src; built by bench/run) with two vorbix binaries,
# paired and interleaved (the order flips every round, so a drift of the
# machine's load falls on both), checks the CSV files are byte-identical,
# prints the raw times (wall and CPU) and then the medians of the paired
# ratios AFTER/BEFORE. Needs GNU time (/usr/bin/time).
set -euo pipefail
BEFORE=$(readlink -f "$1") AFTER=$(readlink -f "$2") ROUNDS=${3:-7}
ROOT=/tmp/vorbix-bench
O=$(mktemp -d)
trap 'rm -rf "$O"' EXIT
mkdir -p "$O/before" "$O/after"
run() {  # which tree -> wall seconds, CPU seconds (user + system)
  local bin=$BEFORE; [ "$1" = after ] && bin=$AFTER
  (cd "$ROOT" && /usr/bin/time -f "%e %U %S" -o "$O/time" "$bin" --output-folder "$O/$1" \
     fingerprint "$2" > /dev/null)
  read -r wall user sys < "$O/time"
  echo "$wall $(echo "$user + $sys" | bc)"
}
echo "tree round which wall cpu"
for tree in big many src; do
  run before "$tree" > /dev/null; run after "$tree" > /dev/null  # warm the cache
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
    for which in $order; do echo "$tree $r $which $(run "$which" "$tree")"; done
    cmp "$O/before/$tree.csv" "$O/after/$tree.csv" || { echo "CSV of $tree differs"; exit 1; }
  done
done | tee "$O/raw.txt"
echo "CSV files byte-identical in every round"
python3 - "$O/raw.txt" <<'PY'
import statistics, sys, collections
t = collections.defaultdict(dict)
for line in open(sys.argv[1]).read().split("\n"):
    if line and line[0] != "t":  # not the heading
        tree, r, which, wall, cpu = line.split()
        t[(tree, r)][which] = (float(wall), float(cpu))
for tree in ("big", "many", "src"):
    pairs = [v for (tr, _), v in t.items() if tr == tree]
    for i, what in ((0, "wall"), (1, "cpu ")):
        ratios = [p["after"][i] / p["before"][i] for p in pairs]
        print(f"{tree:5} {what} before {statistics.median(p['before'][i] for p in pairs):7.3f} s  "
              f"after {statistics.median(p['after'][i] for p in pairs):7.3f} s  "
              f"median of paired ratios after/before {statistics.median(ratios):.3f}  "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f}, {len(ratios)} pairs)")
PY
