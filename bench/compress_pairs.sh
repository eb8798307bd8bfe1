#!/usr/bin/env bash
# compress_pairs.sh VORBIX SOURCE [ROUNDS]: times `make` and `make --compress`
# of the folder SOURCE (for instance an unpacked kernel tree) with one vorbix
# binary, interleaved (the order flips every round, so a drift of the
# machine's load falls on both), against a vorbix-depot on loopback (from
# VORBIX's build tree, or VORBIX_DEPOT). Prints the raw rows (wall seconds,
# CPU seconds, peak resident MiB, the size of B.bin) and then the medians and
# the two goals: make --compress at most 1.5 x the time of make, its B.bin at
# most 0.30 x the stored one. Every deposit is checked by `verify` with the
# notary's key in the first round (not timed). Outputs are removed and the
# system synced before each timed run (neither is timed).
# Needs GNU time (/usr/bin/time) and openssl.
set -euo pipefail
BIN=$(readlink -f "$1") SRC=$(readlink -f "$2") ROUNDS=${3:-3}
DEPOT=${VORBIX_DEPOT:-$(dirname "$BIN")/tools/depot/vorbix-depot}
[ -x "$DEPOT" ] || { echo "no $DEPOT: build the tree whole, or set VORBIX_DEPOT" >&2; exit 1; }
O=$(mktemp -d /tmp/vorbix-compress-pairs.XXXXXX)
DEPOT_PID=
trap '[ -n "$DEPOT_PID" ] && kill "$DEPOT_PID" 2> /dev/null; rm -rf "$O"' EXIT

openssl genrsa -out "$O/notary.key" 2048 2> /dev/null
openssl rsa -in "$O/notary.key" -pubout -out "$O/notary.pub" 2> /dev/null
openssl genrsa -out "$O/licensor.key" 2048 2> /dev/null
openssl rsa -in "$O/licensor.key" -pubout -out "$O/licensor.pub" 2> /dev/null
mkdir -p "$O/store"
"$DEPOT" --notary-key "$O/notary.pub" --certificate BENCH --licensor-key "$O/licensor.pub" \
  --storage "$O/store" --port 0 > "$O/depot.log" 2>&1 &
DEPOT_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$O/depot.log" && break; sleep 0.1; done
URL=$(sed -n 's/^vorbix-depot listening on //p' "$O/depot.log")
[ -n "$URL" ] || { echo "vorbix-depot did not start" >&2; cat "$O/depot.log" >&2; exit 1; }

run() {  # which -> wall s, CPU s, peak MiB, B.bin bytes
  local dir=$O/$1 opt=()
  [ "$1" = compress ] && opt=(--compress)
  rm -rf "$dir"
  mkdir -p "$dir"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$O/time" "$BIN" -q --output-folder "$dir" "$URL" make 1 \
    "$SRC" tree "${opt[@]}" > /dev/null
  read -r wall user sys rss < "$O/time"
  echo "$wall $(echo "$user + $sys" | bc) $((rss / 1024)) $(stat -c %s "$dir/tree.bin")"
}

echo "round which wall cpu peak_mib bin_bytes"
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then order="stored compress"; else order="compress stored"; fi
  for which in $order; do
    echo "$r $which $(run "$which")"
    if [ "$r" = 1 ]; then
      cp "$O/notary.key" "$O/$which/private-BENCH.key"
      "$BIN" --input-folder "$O/$which" verify tree.json > "$O/verify.txt" ||
        { echo "verify of the $which deposit failed" >&2; cat "$O/verify.txt" >&2; exit 1; }
    fi
  done
done | tee "$O/raw.txt"
echo "every deposit verified whole with the notary's key"
python3 - "$O/raw.txt" <<'PY'
import statistics, sys, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]).read().split("\n")[1:]:
    f = line.split()
    if len(f) == 6:
        rows[f[1]].append(tuple(float(x) for x in f[2:]))
med = {w: [statistics.median(c) for c in zip(*v)] for w, v in rows.items()}
for w in ("stored", "compress"):
    wall, cpu, rss, size = med[w]
    print(f"{w:9} median wall {wall:.2f} s, cpu {cpu:.2f} s, peak {rss:.0f} MiB, B.bin {size / 1e9:.3f} GB")
t = med["compress"][0] / med["stored"][0]
s = med["compress"][3] / med["stored"][3]
print(f"time  compress/stored {t:.2f} (goal at most 1.50: {'met' if t <= 1.5 else 'not met'})")
print(f"B.bin compress/stored {s:.3f} (goal at most 0.30: {'met' if s <= 0.30 else 'not met'})")
PY
