#!/usr/bin/env python3
"""vorbix against the peer tools a user would otherwise script together.

Builds seeded data under /tmp/vorbix-bench, runs vorbix and each peer on the
same data alternately (warm cache, several rounds), and prints the medians,
the median of the paired ratios vorbix/peer and vorbix's peak resident memory.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = "/tmp/vorbix-bench"
MiB = 1 << 20


def sh(cmd, cwd=None, env=None):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def make_trees():
    """The data sets; each is built once and kept (marked by a stamp file)."""
    rng = random.Random(20261215)
    big = os.path.join(ROOT, "big")
    if not os.path.exists(big + ".done"):
        shutil.rmtree(big, ignore_errors=True)
        for i in range(4):
            write_random(os.path.join(big, f"part{i}.bin"), 256 * MiB, rng)
        open(big + ".done", "w").close()
    many = os.path.join(ROOT, "many")
    if not os.path.exists(many + ".done"):
        shutil.rmtree(many, ignore_errors=True)
        for i in range(20000):
            write_random(os.path.join(many, f"d{i % 200:03d}", f"f{i:05d}.dat"),
                         rng.randint(1024, 64 * 1024), rng)
        open(many + ".done", "w").close()
    src = os.path.join(ROOT, "src")
    if not os.path.exists(src + ".done"):
        shutil.rmtree(src, ignore_errors=True)
        words = ["int", "return", "if", "else", "for", "while", "vorbix", "deposit",
                 "struct", "class", "{", "}", "(", ")", ";", "=", "+", "0", "1"]
        for i in range(5000):
            p = os.path.join(src, f"m{i % 50:02d}", f"s{i % 7}", f"file{i:04d}.cpp")
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                for _ in range(rng.randint(5, 120)):
                    f.write(" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\n")
        open(src + ".done", "w").close()
    return {"big": big, "many": many, "src": src}


def make_inventories():
    """Two 1,000,000-record CSV inventories: the second has moved, changed,
    added and removed records."""
    a = os.path.join(ROOT, "old-1m.csv")
    b = os.path.join(ROOT, "new-1m.csv")
    if os.path.exists(b):
        return a, b
    rng = random.Random(42)
    recs = []
    for i in range(1_000_000):
        folder = f"proj/m{i % 997}/s{i % 13}"
        recs.append([folder, f"file{i}.c", rng.randint(0, 1 << 20), "%032x" % rng.getrandbits(128)])
    with open(a, "w") as f:
        f.write("folder,file,size,hash\n")
        for r in recs:
            f.write(f"{r[0]},{r[1]},{r[2]},{r[3]}\n")
    with open(b, "w") as f:
        f.write("folder,file,size,hash\n")
        for i, r in enumerate(recs):
            k = i % 100
            if k == 0:
                continue                          # removed
            if k == 1:
                r = [r[0] + "/moved", r[1], r[2], r[3]]  # moved
            elif k == 2:
                r = [r[0], r[1], r[2] + 1, "%032x" % rng.getrandbits(128)]  # modified
            f.write(f"{r[0]},{r[1]},{r[2]},{r[3]}\n")
        for i in range(10_000):                 # added
            f.write(f"proj/new,n{i}.c,{i},{'%032x' % rng.getrandbits(128)}\n")
    return a, b


def timed(cmd, cwd, measure_rss=False):
    """Wall time of one run; with measure_rss also the peak RSS in KiB."""
    if measure_rss:
        cmd = f"/usr/bin/time -f '%M' -o {ROOT}/rss.txt sh -c {sh_quote(cmd)}"
    # Every run starts with nothing left to write back from the one before
    # (a peer that does not sync leaves its output to the disk afterwards).
    os.sync()
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    rss = None
    if measure_rss:
        with open(f"{ROOT}/rss.txt") as f:
            rss = int(f.read().strip().splitlines()[-1])
    return wall, rss


def cpu_per_run(argv, runs):
    """CPU time (user + system) of one run of argv, the mean of `runs` runs
    (from wait4)."""
    cpu = 0.0
    for _ in range(runs):
        # No shell: only the program is counted.
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{argv} failed")
        cpu += usage.ru_utime + usage.ru_stime
    return cpu / runs


def startup(table, vorbix, rounds, runs=200):
    """What every run pays before it does anything: `vorbix --version`
    against hashdeep -V, in CPU time per run (steadier than wall time on a
    busy machine); held against 5 ms."""
    vt, pt, ratios, rss = [], [], [], []
    peer = shutil.which("hashdeep")
    cpu_per_run([vorbix, "--version"], 10)  # warm the cache once
    cpu_per_run([peer, "-V"], 10)
    for r in range(rounds):
        t = cpu_per_run([vorbix, "--version"], runs)
        p = cpu_per_run([peer, "-V"], runs)
        vt.append(t)
        pt.append(p)
        ratios.append(t / p)
        _, m = timed(f"{vorbix} --version", ROOT, measure_rss=True)
        rss.append(m)
        print(f"  startup round {r + 1}/{rounds}", file=sys.stderr)
    table.add_limit("startup --version cpu", vt, "hashdeep -V (cpu)", pt, ratios, rss, 0.005)


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, vorbix_t, peer_name, peer_t, ratios, rss, target):
        ratio = statistics.median(ratios)
        met = "yes" if target is None or ratio <= target else "NO"
        self.rows.append((name, statistics.median(vorbix_t), peer_name,
                          statistics.median(peer_t), ratio, max(rss) / 1024, target, met))

    def add_limit(self, name, vorbix_t, peer_name, peer_t, ratios, rss, limit_s):
        """vorbix's median held against a time instead of a ratio to the peer."""
        met = "yes" if statistics.median(vorbix_t) <= limit_s else "NO"
        self.rows.append((name, statistics.median(vorbix_t), peer_name, statistics.median(peer_t),
                          statistics.median(ratios), max(rss) / 1024, f"{limit_s:g}s", met))

    def add_memory(self, name, wall, rss_kib, limit_mib):
        """One run of vorbix held against a memory limit instead of a peer."""
        met = "yes" if rss_kib / 1024 < limit_mib else "NO"
        self.rows.append((name, wall, f"(peak < {limit_mib} MiB)", None, None, rss_kib / 1024,
                          None, met))

    def print(self):
        print()
        print(f"{'work':<22} {'vorbix s':>9} {'peer':<28} {'peer s':>8} {'ratio':>6} "
              f"{'peak MiB':>9} {'target':>7} {'met':>4}")
        for name, vt, pn, pt, r, rss, target, met in self.rows:
            t = "-" if target is None else target if isinstance(target, str) else f"{target:.2f}"
            if pt is None:
                print(f"{name:<22} {vt:9.3f} {pn:<28} {'-':>8} {'-':>6} {rss:9.1f} {'-':>7} {met:>4}")
                continue
            print(f"{name:<22} {vt:9.3f} {pn:<28} {pt:8.3f} {r:6.2f} {rss:9.1f} {t:>7} {met:>4}")


def compare(table, name, vorbix_cmd, peers, rounds, cwd, before=None):
    """Runs vorbix and each peer alternately; peers is a list of
    (peer name, command or function giving seconds, target ratio or None)."""
    vt, rss = [], []
    pts = {p[0]: [] for p in peers}
    ratios = {p[0]: [] for p in peers}
    # Warm the cache once.
    if before:
        before()
    timed(vorbix_cmd, cwd)
    for pname, pcmd, _ in peers:
        if not callable(pcmd):
            timed(pcmd, cwd)
    for r in range(rounds):
        if before:
            before()
        t, m = timed(vorbix_cmd, cwd, measure_rss=True)
        vt.append(t)
        rss.append(m)
        for pname, pcmd, _ in peers:
            if before:
                before()
            # A peer given as a function measures itself (a floor computed
            # from CPU time rather than a command's wall time).
            p = pcmd() if callable(pcmd) else timed(pcmd, cwd)[0]
            pts[pname].append(p)
            ratios[pname].append(t / p)
        print(f"  {name} round {r + 1}/{rounds}", file=sys.stderr)
    for pname, _, target in peers:
        table.add(name, vt, pname, pts[pname], ratios[pname], rss, target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--only", default="startup,fingerprint,status,make,encrypt,decrypt,verify,diff,memory",
                    help="parts to run; verify-memory: the memory row of verify alone")
    ap.add_argument("--verify-mib", type=int, default=1024,
                    help="size of the deposit that verify checks (4 files of a quarter each)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    vorbix = os.path.abspath(os.path.join(args.build, "vorbix"))
    depot = os.path.abspath(os.path.join(args.build, "tools", "depot", "vorbix-depot"))
    os.makedirs(ROOT, exist_ok=True)
    out = os.path.join(ROOT, "out")
    os.makedirs(out, exist_ok=True)
    table = Table()
    if "startup" in only:
        startup(table, vorbix, args.rounds)
        if only == {"startup"}:
            table.print()
            return
    print("building data sets under", ROOT, file=sys.stderr)
    trees = make_trees()

    if "fingerprint" in only:
        targets = {"big": 0.5, "many": 0.4, "src": 0.4}
        for tree, path in trees.items():
            compare(table, f"fingerprint {tree}",
                    f"{vorbix} --output-folder {out} fingerprint {tree}",
                    [("hashdeep -c md5 -r", f"hashdeep -c md5 -r {tree} > {out}/hd.txt", targets[tree]),
                     ("find|xargs md5sum", f"find {tree} -type f -print0 | xargs -0 md5sum > {out}/md5.txt",
                      None),
                     # The machine's limit: reading every file, nothing else.
                     ("limit: cat tree >/dev/null",
                      f"find {tree} -type f -print0 | xargs -0 cat > /dev/null", None)],
                    args.rounds, ROOT)

    if "status" in only:
        # The live status line's cost: fingerprint of `many` on a terminal
        # (a pseudo-terminal from script(1) as standard error; standard
        # output to /dev/null) with the line on, against the same run with
        # it turned off by -q. Both pay for the terminal alike.
        def on_pty(extra):
            inner = f"{vorbix} {extra}--output-folder {out} fingerprint {trees['many']} >/dev/null"
            return f"TERM=xterm script -qec {sh_quote(inner)} /dev/null"
        compare(table, "fingerprint many, status line",
                on_pty(""), [("same, -q: no status line", on_pty("-q "), 1.01)],
                args.rounds, ROOT)

    import bench_more  # the commands that need keys and a service
    try:
        bench_more.run(table, only, args.rounds, vorbix, depot, trees, ROOT, out, compare,
                       make_inventories, timed, verify_mib=args.verify_mib)
    finally:
        table.print()  # what was measured, also when a later part failed


if __name__ == "__main__":
    main()
