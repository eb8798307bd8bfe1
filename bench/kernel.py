#!/usr/bin/env python3
"""The notary's jobs on a real tree with every core: verify with the key (with
B.zip beside the deposit, as the licensor has it, and without, as the notary
receives it) and from-announcement of one deposit, each against its floor, `md5sum B.bin` of
the same deposit (the container's MD5 is one stream in order; neither job can
end before it).

The deposit is made once (a loopback vorbix-depot, key pairs from `vorbix
cert`) under the work folder and kept there. Each round runs md5sum, verify
and from-announcement one after the other (warm cache); the table gives the
medians, the median of the per-round ratios and the largest peak resident
memory (wait4's ru_maxrss).

    bench/kernel.py --build build-bench --tree SRC_PARENT/linux-source-6.1 [--rounds 3]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time


def timed(cmd, cwd):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"kernel: {' '.join(cmd)} failed: {err}")
    return wall, usage.ru_maxrss / 1024.0


def start_depot(build, work):
    log = open(os.path.join(work, "depot.log"), "w")
    depot = subprocess.Popen(
        [os.path.join(build, "tools/depot/vorbix-depot"), "--notary-key", "notaris/public.key",
         "--certificate", "KERN-1", "--licensor-key", "licentiegever/public.key",
         "--storage", "depot", "--port", "0"], cwd=work, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(600):
        with open(os.path.join(work, "depot.log")) as f:
            m = re.search(r"^vorbix-depot listening on (\S+)$", f.read(), re.M)
        if m:
            return depot, m.group(1)
        if depot.poll() is not None:
            break
        time.sleep(0.1)
    depot.kill()
    sys.exit("kernel: vorbix-depot did not start")


def make_deposit(vorbix, build, work, tree):
    """The deposit in work/out, made once (marked by a stamp file)."""
    out = os.path.join(work, "out")
    base = os.path.basename(tree.rstrip("/"))
    if os.path.exists(os.path.join(work, "made")):
        return out, base
    shutil.rmtree(work, ignore_errors=True)
    for d in ("notaris", "licentiegever", "depot", "out"):
        os.makedirs(os.path.join(work, d))
    for d in ("notaris", "licentiegever"):
        subprocess.run([vorbix, "--output-folder", d, "cert"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
    depot, url = start_depot(build, work)
    try:
        # From the tree's parent, so that the source's path is its own name.
        subprocess.run([vorbix, "-q", "--output-folder", out, url, "make", "2027-001", base],
                       cwd=os.path.dirname(os.path.abspath(tree)), check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        depot.terminate()
        depot.wait()
    open(os.path.join(work, "made"), "w").close()
    return out, base


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build-bench")
    p.add_argument("--tree", required=True, help="an unpacked linux-source-6.1 (read only)")
    p.add_argument("--work", default="/tmp/vorbix-bench/kernel")
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    vorbix = os.path.abspath(os.path.join(a.build, "vorbix"))
    out, base = make_deposit(vorbix, os.path.abspath(a.build), a.work, a.tree)
    key = os.path.join(a.work, "notaris", "private.key")
    recovered = os.path.join(a.work, "recovered")
    os.makedirs(recovered, exist_ok=True)
    # The notary's folder: the deposit as received, without B.zip.
    received = os.path.join(a.work, "received")
    os.makedirs(received, exist_ok=True)
    for ext in (".bin", ".csv", ".json"):
        if not os.path.exists(os.path.join(received, base + ext)):
            os.link(os.path.join(out, base + ext), os.path.join(received, base + ext))
    jobs = {
        "verify with the key": [vorbix, "verify", base + ".json", key],
        "verify with the key, no B.zip": [vorbix, "--input-folder", received, "verify",
                                          base + ".json", key],
        "from-announcement": [vorbix, "--output-folder", recovered, "from-announcement",
                              base + ".json", key],
    }
    floor = ["md5sum", base + ".bin"]
    times = {name: [] for name in jobs}
    floors, peaks = [], {name: 0.0 for name in jobs}
    ratios = {name: [] for name in jobs}
    for _ in range(a.rounds):
        f, _ = timed(floor, out)
        floors.append(f)
        for name, cmd in jobs.items():
            t, peak = timed(cmd, out)
            times[name].append(t)
            ratios[name].append(t / f)
            peaks[name] = max(peaks[name], peak)
        shutil.rmtree(recovered)
        os.makedirs(recovered)
    print(f"| job | vorbix s | md5sum B.bin s | ratio | target | peak MiB | limit MiB |")
    print(f"|---|---:|---:|---:|---:|---:|---:|")
    for name in jobs:
        print(f"| {name} | {statistics.median(times[name]):.2f} | {statistics.median(floors):.2f} "
              f"| {statistics.median(ratios[name]):.2f} | 1.30 | {peaks[name]:.1f} | 128 |")
    print("rounds:", a.rounds, "; per round (md5sum, " + ", ".join(jobs) + "):")
    for i in range(a.rounds):
        print("  " + ", ".join(f"{x:.2f}" for x in [floors[i]] + [times[n][i] for n in jobs]))


if __name__ == "__main__":
    main()
