#!/usr/bin/env bash
# decrypt_pairs.sh BEFORE AFTER [ROUNDS]: times `decrypt` of a 1 GiB vault
# container with two vorbix binaries, paired and interleaved (the order flips
# every round, so a drift of the machine's load falls on both), with the
# output on tmpfs (/dev/shm) and on the disk (beside the bench data), and
# `age -d` of the same plain bytes in the same rounds when age is installed.
# Checks that both binaries write the same bytes (cmp, against each other and
# against the plain file), prints the raw times (wall and CPU) and then the
# medians of the paired ratios AFTER/BEFORE and of each against age -d.
#
# The plain file and age's copy are made as bench/run makes them
# (/tmp/vorbix-bench/plain-1g.bin, plain-1g.age); the container, sealed once
# with the session key kept beside it (decrypt-1g.bin, decrypt-1g.key), by
# vorbix-bench-seal of AFTER's build tree (or VORBIX_SEAL). Every output is
# removed and the system synced before each timed run (neither is timed), so
# that no run pays for the writing back or the freeing of the one before.
# Pin it to the cores to measure on, e.g. taskset -c 4,5 bench/decrypt_pairs.sh ...
# Needs GNU time (/usr/bin/time).
set -euo pipefail
BEFORE=$(readlink -f "$1") AFTER=$(readlink -f "$2") ROUNDS=${3:-7}
ROOT=/tmp/vorbix-bench
SHM=/dev/shm/vorbix-decrypt-pairs
PLAIN=$ROOT/plain-1g.bin CONTAINER=$ROOT/decrypt-1g.bin KEYFILE=$ROOT/decrypt-1g.key
mkdir -p "$ROOT"
O=$(mktemp -d "$ROOT/decrypt-pairs.XXXXXX")
trap 'rm -rf "$O" "$SHM"' EXIT

if [ ! -s "$PLAIN" ] || [ "$(stat -c %s "$PLAIN")" -ne $((1 << 30)) ]; then
  openssl enc -aes-128-ctr -nosalt -pass pass:vorbix-bench -in /dev/zero 2> /dev/null \
    | head -c $((1 << 30)) > "$PLAIN"
fi
if [ ! -s "$CONTAINER" ] || [ ! -s "$KEYFILE" ] || [ "$PLAIN" -nt "$CONTAINER" ]; then
  SEAL=${VORBIX_SEAL:-$(dirname "$AFTER")/bench/vorbix-bench-seal}
  [ -x "$SEAL" ] || { echo "no $SEAL: build AFTER's tree whole, or set VORBIX_SEAL" >&2; exit 1; }
  "$SEAL" "$PLAIN" "$CONTAINER" | tail -n 1 > "$KEYFILE"
fi
KEY=$(cat "$KEYFILE")
AGE=
if command -v age > /dev/null && command -v age-keygen > /dev/null; then
  AGE=age
  [ -s "$ROOT/age.key" ] || age-keygen -o "$ROOT/age.key" 2> /dev/null
  if [ ! -s "$ROOT/plain-1g.age" ] || [ "$PLAIN" -nt "$ROOT/plain-1g.age" ]; then
    age -e -i "$ROOT/age.key" -o "$ROOT/plain-1g.age" "$PLAIN"
  fi
else
  echo "age is not installed (apt-get install age): no age -d rows" >&2
fi

run() {  # which where -> wall seconds, CPU seconds (user + system)
  local dir=$O/$1
  [ "$2" = tmpfs ] && dir=$SHM/$1
  mkdir -p "$dir"
  rm -f "$dir"/*
  sync
  case $1 in
    age) /usr/bin/time -f "%e %U %S" -o "$O/time" age -d -i "$ROOT/age.key" -o "$dir/decrypt-1g.zip" \
           "$ROOT/plain-1g.age" ;;
    *) local bin=$BEFORE; [ "$1" = after ] && bin=$AFTER
       /usr/bin/time -f "%e %U %S" -o "$O/time" "$bin" --input-folder "$ROOT" --output-folder "$dir" \
         decrypt decrypt-1g.bin "$KEY" > /dev/null ;;
  esac
  read -r wall user sys < "$O/time"
  echo "$wall $(echo "$user + $sys" | bc)"
}
out() { if [ "$2" = tmpfs ]; then echo "$SHM/$1/decrypt-1g.zip"; else echo "$O/$1/decrypt-1g.zip"; fi; }

echo "where round which wall cpu"
for where in tmpfs disk; do
  run before "$where" > /dev/null; run after "$where" > /dev/null  # warm the cache
  cmp "$(out after "$where")" "$PLAIN" || { echo "the output on $where is not the plain file"; exit 1; }
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then order="before after $AGE"; else order="$AGE after before"; fi
    for which in $order; do echo "$where $r $which $(run "$which" "$where")"; done
    cmp "$(out before "$where")" "$(out after "$where")" || { echo "outputs on $where differ"; exit 1; }
  done
  rm -rf "${SHM:?}"/* "${O:?}"/before "$O"/after "$O"/age
done | tee "$O/raw.txt"
echo "outputs byte-identical in every round (and to the plain file)"
python3 - "$O/raw.txt" <<'PY'
import statistics, sys, collections
t = collections.defaultdict(dict)
for line in open(sys.argv[1]).read().split("\n"):
    if line and not line.startswith("where "):  # not the heading
        where, r, which, wall, cpu = line.split()
        t[(where, r)][which] = (float(wall), float(cpu))
for where in ("tmpfs", "disk"):
    rounds = [v for (w, _), v in t.items() if w == where]
    for i, what in ((0, "wall"), (1, "cpu ")):
        med = {k: statistics.median(p[k][i] for p in rounds) for k in ("before", "after")}
        ratios = [p["after"][i] / p["before"][i] for p in rounds]
        print(f"{where:5} {what} before {med['before']:6.3f} s  after {med['after']:6.3f} s  "
              f"median of paired ratios after/before {statistics.median(ratios):.3f}  "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f}, {len(ratios)} pairs)")
    if all("age" in p for p in rounds):
        for i, what in ((0, "wall"), (1, "cpu ")):
            age = statistics.median(p["age"][i] for p in rounds)
            vs = "  ".join(f"{k} {statistics.median(p[k][i] / p['age'][i] for p in rounds):.3f}"
                           for k in ("before", "after"))
            print(f"{where:5} {what} age -d {age:6.3f} s  median of paired ratios vs age -d: {vs}")
PY
