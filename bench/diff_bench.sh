#!/usr/bin/env bash
# Benchmark of `vorbix diff`: two synthetic CSV inventories of N records each
# (default 1,000,000), made by a seeded generator, compared by a release build
# under /usr/bin/time -v. Prints the wall time and the peak resident memory of
# each run.
#
#   bench/diff_bench.sh [records] [seed]
#
# Environment: VORBIX_BIN (default build-rel/vorbix, built when missing),
# BENCH_DIR (default /tmp/vorbix-diff-bench), KEEP=1 keeps the CSV files.
#
# The new inventory is the old one with about 2 % of the files modified in
# place, 2 % moved to another folder, 2 % removed and 3 % added (of which a
# quarter are empty files that share one checksum).
set -euo pipefail
cd "$(dirname "$0")/.."

N="${1:-1000000}"
SEED="${2:-20250101}"
DIR="${BENCH_DIR:-/tmp/vorbix-diff-bench}"
BIN="${VORBIX_BIN:-build-rel/vorbix}"

if [ ! -x "$BIN" ]; then
  echo "building $BIN (Release)"
  cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DVORBIX_TESTS=OFF >/dev/null
  cmake --build build-rel -j"$(nproc)" --target vorbix >/dev/null
fi
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }

mkdir -p "$DIR"
OLD="$DIR/old-$N-$SEED.csv"
NEW="$DIR/new-$N-$SEED.csv"

if [ ! -s "$OLD" ] || [ ! -s "$NEW" ]; then
  echo "generating $N + $N records (seed $SEED) in $DIR"
  python3 - "$N" "$SEED" "$OLD" "$NEW" <<'PY'
import hashlib, random, sys

n, seed, old_path, new_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(seed)
EMPTY = "d41d8cd98f00b204e9800998ecf8427e"

def digest(*parts):
    return hashlib.md5(("%d/" % seed + "/".join(map(str, parts))).encode()).hexdigest()

def folder():
    # proj/dNNN/sNN, sometimes one level deeper
    f = "proj/d%03d/s%02d" % (rng.randrange(400), rng.randrange(50))
    if rng.random() < 0.3:
        f += "/deep%d" % rng.randrange(10)
    return f

old = []
for i in range(n):
    old.append((folder(), "file_%07d_%s.dat" % (i, "x" * rng.randrange(12)),
                rng.randrange(1, 1 << 20), digest("o", i)))

new = []
added = 0
for i, (fo, fi, size, h) in enumerate(old):
    r = rng.random()
    if r < 0.02:        # modified in place
        new.append((fo, fi, size + rng.randrange(-100, 1000), digest("m", i)))
    elif r < 0.04:      # moved, same content
        new.append((folder(), "moved_" + fi, size, h))
    elif r < 0.06:      # removed
        pass
    else:               # unchanged
        new.append((fo, fi, size, h))
for j in range(n - len(new)):  # added, to N records again
    if j % 4 == 0:
        new.append((folder(), "empty_%07d.txt" % j, 0, EMPTY))
    else:
        new.append((folder(), "new_%07d.dat" % j, rng.randrange(1, 1 << 20), digest("a", j)))
rng.shuffle(new)

def write(path, rows):
    with open(path, "w", newline="", buffering=1 << 20) as f:
        f.write("folder,file,size,hash\n")
        f.writelines("%s,%s,%d,%s\n" % row for row in rows)

write(old_path, old)
write(new_path, new)
PY
fi

echo "old: $(wc -l < "$OLD") lines, $(du -h "$OLD" | cut -f1)   new: $(wc -l < "$NEW") lines, $(du -h "$NEW" | cut -f1)"

run() {
  local label="$1"; shift
  local log="$DIR/time-$label.log" out="$DIR/out-$label.txt"
  /usr/bin/time -v "$BIN" diff "$@" "$OLD" "$NEW" >"$out" 2>"$log"
  local wall rss cpu
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  cpu=$(awk -F': ' '/User time|System time/ { t += $2 } END { printf "%.2f", t }' "$log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  awk -v l="$label" -v w="$wall" -v c="$cpu" -v k="$rss" -v n="$N" 'BEGIN {
    printf "%-9s wall %s (cpu %s s)   peak RSS %d KiB = %.1f MiB (%.0f bytes per record of both sides, %.0f per record of one side)\n",
      l, w, c, k, k / 1024, k * 1024 / (2 * n), k * 1024 / n }'
}

run text
sed -n '/^Fingerprints vergeleken:/,$p' "$DIR/out-text.txt"
run json-v -j -v
run json-sum -j

if [ "${KEEP:-0}" != 1 ]; then rm -f "$OLD" "$NEW"; fi
