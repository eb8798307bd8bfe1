#!/usr/bin/env bash
# diff_pairs.sh BEFORE AFTER [ROUNDS]: times `diff` with two vorbix binaries,
# paired and interleaved (the order flips every round, so a drift of the
# machine's load falls on both), on the two 1,000,000-record CSV inventories
# and on the folder `many` against its own CSV (both orders), all built by
# bench/run under /tmp/vorbix-bench. Checks that both binaries print the same
# report in every round, prints the raw numbers (wall, CPU, peak resident
# memory) and then the medians. Needs GNU time (/usr/bin/time).
set -euo pipefail
BEFORE=$(readlink -f "$1") AFTER=$(readlink -f "$2") ROUNDS=${3:-5}
ROOT=/tmp/vorbix-bench
O=$(mktemp -d)
trap 'rm -rf "$O"' EXIT
for f in "$ROOT/old-1m.csv" "$ROOT/new-1m.csv" "$ROOT/many.done"; do
  [ -e "$f" ] || { echo "no $f: run bench/run --only diff,fingerprint first" >&2; exit 1; }
done
# The CSV of `many`, made by the BEFORE binary.
if [ ! -s "$O/many.csv" ]; then
  (cd "$ROOT" && "$BEFORE" --output-folder "$O" fingerprint many > /dev/null)
fi
run() {  # which case -> wall seconds, CPU seconds, peak KiB
  local bin=$BEFORE a b; [ "$1" = after ] && bin=$AFTER
  case $2 in
    csv-1m) a=$ROOT/old-1m.csv b=$ROOT/new-1m.csv ;;
    dir-csv) a=many b=$O/many.csv ;;
    csv-dir) a=$O/many.csv b=many ;;
  esac
  (cd "$ROOT" && /usr/bin/time -f "%e %U %S %M" -o "$O/time" "$bin" diff "$a" "$b" \
     | sed '1,/^Platform:/d' > "$O/$1.out")
  read -r wall user sys rss < "$O/time"
  echo "$wall $(echo "$user + $sys" | bc) $rss"
}
echo "case round which wall cpu rss"
for c in csv-1m dir-csv csv-dir; do
  run before "$c" > /dev/null; run after "$c" > /dev/null  # warm the cache
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
    for which in $order; do echo "$c $r $which $(run "$which" "$c")"; done
    cmp "$O/before.out" "$O/after.out" || { echo "reports of $c differ"; exit 1; }
  done
done | tee "$O/raw.txt"
echo "reports identical in every round"
python3 - "$O/raw.txt" <<'PY'
import statistics, sys, collections
t = collections.defaultdict(dict)
for line in open(sys.argv[1]).read().split("\n"):
    if line and not line.startswith("case "):  # not the heading
        case, r, which, wall, cpu, rss = line.split()
        t[(case, r)][which] = (float(wall), float(cpu), int(rss))
for case in ("csv-1m", "dir-csv", "csv-dir"):
    pairs = [v for (c, _), v in t.items() if c == case]
    for i, what in ((0, "wall"), (1, "cpu ")):
        ratios = [p["after"][i] / p["before"][i] for p in pairs]
        print(f"{case:7} {what} before {statistics.median(p['before'][i] for p in pairs):7.3f} s  "
              f"after {statistics.median(p['after'][i] for p in pairs):7.3f} s  "
              f"median of paired ratios after/before {statistics.median(ratios):.3f}  "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f}, {len(ratios)} pairs)")
    for which in ("before", "after"):
        rss = statistics.median(p[which][2] for p in pairs)
        per = f"  {rss * 1024 / 2e6:.1f} bytes per record of both sides" if case == "csv-1m" else ""
        print(f"{case:7} peak {which:6} {rss / 1024:8.1f} MiB{per}")
PY
