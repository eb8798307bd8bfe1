#!/usr/bin/env bash
# kernel_tree.sh BEFORE AFTER [ROUNDS]: a real tree that nobody here wrote,
# Debian's linux-source-6.1 (installed by this script, unpacked once under
# /tmp/vorbix-kernel), deposited with two vorbix binaries against a loopback
# vorbix-depot (from AFTER's build folder), paired and interleaved (the order
# flips every round). For each binary and round: make (wall time), verify
# with the key, from-announcement and fingerprint of the tree; then checks
# on AFTER's deposit: verify says it is whole, and the unpacked archive holds
# every file reachable in the tree (diff -r follows the tree's links).
# Prints the raw times (with each run's exit status: an earlier build's verify
# may fail its own deposit) and the medians. Needs GNU time.
set -euo pipefail
BEFORE=$(readlink -f "$1") AFTER=$(readlink -f "$2") ROUNDS=${3:-3}
DEPOT=$(dirname "$AFTER")/tools/depot/vorbix-depot
SRC=/tmp/vorbix-kernel
if [ ! -d "$SRC/linux-source-6.1" ]; then
  dpkg-query -W -f='${Status}' linux-source-6.1 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && apt-get install -y -qq linux-source-6.1 >/dev/null; }
  mkdir -p "$SRC" && tar -C "$SRC" -xf /usr/src/linux-source-6.1.tar.xz
fi
O=$(mktemp -d)
cleanup() { [ -n "${depot_pid:-}" ] && kill "$depot_pid" 2>/dev/null; rm -rf "$O"; }
trap cleanup EXIT
mkdir -p "$O/keys" "$O/store"
"$AFTER" --output-folder "$O/keys" cert > /dev/null
"$DEPOT" --notary-key "$O/keys/public.key" --certificate KT --licensor-key "$O/keys/public.key" \
  --storage "$O/store" --port 0 > "$O/depot.log" 2>&1 &
depot_pid=$!
url=""
for _ in $(seq 600); do
  url=$(sed -n 's/^vorbix-depot listening on \(.*\)$/\1/p' "$O/depot.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "vorbix-depot did not start"; exit 1; }

timed() {  # label command... -> "label wall exit-status"
  local label=$1 status=0; shift
  /usr/bin/time -f "%e" -o "$O/time" "$@" > "$O/last.out" 2>&1 || status=$?
  echo "$label $(tail -1 "$O/time") $status"
}
round() {  # which round
  local bin=$BEFORE; [ "$1" = after ] && bin=$AFTER
  local out="$O/$1"
  rm -rf "$out" && mkdir -p "$out/fa"
  cp "$O/keys/private.key" "$out/private-KT.key"
  (cd "$SRC" && timed "$1 $2 make" "$bin" --output-folder "$out" "$url" make 2027-001 linux-source-6.1)
  (cd "$out" && timed "$1 $2 verify-with-key" "$bin" verify linux-source-6.1.json)
  (cd "$out" && timed "$1 $2 from-announcement" "$bin" --output-folder fa from-announcement linux-source-6.1.json)
  (cd "$SRC" && timed "$1 $2 fingerprint" "$bin" --output-folder "$out/fa" fingerprint linux-source-6.1)
  (cd "$out" && timed "$1 $2 md5sum-B.bin" md5sum linux-source-6.1.bin)
}
echo "which round job wall exit"
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
  for which in $order; do round "$which" "$r"; done
done | tee "$O/raw.txt"

# AFTER's last deposit, checked whole.
(cd "$O/after" && "$AFTER" verify linux-source-6.1.json | tail -1)
mkdir -p "$O/unpacked" && (cd "$O/unpacked" && unzip -q "$O/after/fa/linux-source-6.1.zip")
if diff -r "$SRC/linux-source-6.1" "$O/unpacked/linux-source-6.1" > /dev/null; then
  echo "unpacked archive: every reachable file of the tree, byte for byte"
else
  echo "unpacked archive differs from the tree"
fi
echo "records: $(($(wc -l < "$O/after/linux-source-6.1.csv") - 1)), reachable files: $(find -L "$SRC/linux-source-6.1" -type f | wc -l)"
python3 - "$O/raw.txt" <<'PY'
import statistics, sys, collections
t = collections.defaultdict(list)
for line in open(sys.argv[1]).read().split("\n"):
    if line and not line.startswith("which"):
        which, _, job, wall, _status = line.split()
        t[(job, which)].append(float(wall))
for job in ("make", "verify-with-key", "from-announcement", "fingerprint", "md5sum-B.bin"):
    b, a = statistics.median(t[(job, "before")]), statistics.median(t[(job, "after")])
    print(f"{job:18} before {b:6.2f} s  after {a:6.2f} s  ({len(t[(job, 'after')])} rounds)")
PY
