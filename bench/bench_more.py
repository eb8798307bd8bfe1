"""Benchmarks of make, decrypt and diff against their peers."""
import json
import os
import shutil
import subprocess

MiB = 1 << 20


def _run(cmd, cwd=None):
    return subprocess.run(cmd, shell=True, check=True, cwd=cwd, capture_output=True, text=True)


def _write_pseudo_random(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    # openssl's stream cipher output is fast and repeatable for a fixed key.
    _run(f"openssl enc -aes-128-ctr -nosalt -pass pass:vorbix-bench -in /dev/zero 2>/dev/null "
         f"| head -c {size} > {path}")


def _keys(vorbix, root):
    """The notary's and the licensor's key pairs, made once."""
    keys = os.path.join(root, "keys")
    for who in ("notaris", "licentiegever"):
        if not os.path.exists(os.path.join(keys, who, "public.key")):
            os.makedirs(os.path.join(keys, who), exist_ok=True)
            _run(f"{vorbix} --output-folder {keys}/{who} cert")
    return keys


def _depot(depot, keys, root):
    """vorbix-depot on a free loopback port; returns the process and its url."""
    store = os.path.join(root, "store")
    os.makedirs(store, exist_ok=True)
    service = subprocess.Popen(
        [depot, "--notary-key", f"{keys}/notaris/public.key", "--certificate", "BENCH",
         "--licensor-key", f"{keys}/licentiegever/public.key", "--storage", store,
         "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return service, service.stdout.readline().strip().rsplit(" ", 1)[-1]


def _deposit(vorbix, depot, keys, root, tree, where):
    """`make` of the folder `tree` (in root) into `where`, once; returns the
    session key of the deposit."""
    name = os.path.basename(tree)
    if not os.path.exists(os.path.join(where, f"{name}.json")):
        os.makedirs(where, exist_ok=True)
        service, url = _depot(depot, keys, root)
        try:
            _run(f"{vorbix} {url} --output-folder {where} make 1 {name}", cwd=root)
        finally:
            service.terminate()
            service.wait()
    object_key = json.load(open(os.path.join(where, f"{name}.json")))["KEY"]
    notary_key = os.path.join(keys, "notaris", "private.key")
    return _run(f"{vorbix} key {object_key} {notary_key}").stdout.strip().rsplit(" ", 1)[-1]


def run(table, only, rounds, vorbix, depot, trees, root, out, compare, make_inventories, timed,
        verify_mib=1024):
    build = os.path.dirname(vorbix)
    seal = os.path.join(build, "bench", "vorbix-bench-seal")

    if "decrypt" in only or "encrypt" in only:
        plain = os.path.join(root, "plain-1g.bin")
        _write_pseudo_random(plain, 1024 * MiB)
        container = os.path.join(root, "deposit-1g.bin")
        key = _run(f"{seal} {plain} {container}").stdout.split()[-1]
        if not os.path.exists(os.path.join(root, "age.key")):
            _run(f"age-keygen -o {root}/age.key 2>/dev/null")
        _run(f"age -e -i {root}/age.key -o {root}/plain-1g.age {plain}")
        # Beside each row, the machine's limits for the same bytes: reading
        # the input to /dev/null and one dd write of the output's size (synced,
        # as vorbix syncs what it writes), so a row shows how far it is from
        # what the disk and the page cache allow. The same work with its
        # output on tmpfs leaves the disk out.
        shm = "/dev/shm/vorbix-bench"
        os.makedirs(shm, exist_ok=True)
        size_mib = os.path.getsize(container) // MiB + 1

        def limits(src, dest):
            return [("limit: cat input >/dev/null", f"cat {src} > /dev/null", None),
                    ("limit: dd write, synced",
                     f"dd if=/dev/zero of={dest}/dd.bin bs=1M count={size_mib} conv=fsync "
                     f"status=none", None)]

        try:
            if "encrypt" in only:
                compare(table, "encrypt 1 GiB", f"{seal} {plain} {out}/sealed.bin",
                        [("age -e", f"age -e -i {root}/age.key -o {out}/enc.age {plain}", 1.0)]
                        + limits(plain, out), rounds, root)
                compare(table, "encrypt 1 GiB to tmpfs", f"{seal} {plain} {shm}/sealed.bin",
                        [("age -e", f"age -e -i {root}/age.key -o {shm}/enc.age {plain}", 1.0)]
                        + limits(plain, shm), rounds, root)
                _run(f"rm -f {shm}/sealed.bin {shm}/enc.age {shm}/dd.bin")
            if "decrypt" in only:
                compare(table, "decrypt 1 GiB",
                        f"{vorbix} --input-folder {root} --output-folder {out} decrypt deposit-1g.bin {key}",
                        [("age -d", f"age -d -i {root}/age.key -o {out}/dec.bin {root}/plain-1g.age", 1.0)]
                        + limits(container, out), rounds, root)
                compare(table, "decrypt 1 GiB to tmpfs",
                        f"{vorbix} --input-folder {root} --output-folder {shm} decrypt deposit-1g.bin {key}",
                        [("age -d", f"age -d -i {root}/age.key -o {shm}/dec.bin {root}/plain-1g.age", 0.3)]
                        + limits(container, shm), rounds, root)
        finally:
            shutil.rmtree(shm, ignore_errors=True)

    if "make" in only:
        keys = _keys(vorbix, root)
        if not os.path.exists(os.path.join(root, "age.key")):
            _run(f"age-keygen -o {root}/age.key 2>/dev/null")
        service, url = _depot(depot, keys, root)
        try:
            shm = "/dev/shm/vorbix-bench-make"
            for tree in ("big", "many"):
                peer = (f"rm -f {out}/p.zip && zip -0 -r -q {out}/p.zip {tree} && "
                        f"age -e -i {root}/age.key -o {out}/p.age {out}/p.zip && "
                        f"md5sum {out}/p.age > /dev/null && "
                        f"hashdeep -j0 -c md5 -r {tree} > {out}/p.hd && md5sum {out}/p.hd > /dev/null")
                make = f"{vorbix} {url} --output-folder {out} make 1 {tree}"
                # The two floors of make: its CPU work spread over both
                # cores (user + system time of the same make with its outputs
                # on tmpfs, halved), and one synced dd write of as many bytes
                # as the archive and the container together.
                _run(make, cwd=root)
                written = sum(os.path.getsize(os.path.join(out, f"{tree}{ext}"))
                              for ext in (".zip", ".bin"))
                os.makedirs(shm, exist_ok=True)

                def cpu_floor(tree=tree):
                    times = os.path.join(shm, "time.txt")
                    _run(f"/usr/bin/time -f '%U %S' -o {times} "
                         f"{vorbix} {url} --output-folder {shm} make 1 {tree}", cwd=root)
                    user, system = map(float, open(times).read().split()[-2:])
                    return (user + system) / 2

                try:
                    compare(table, f"make {tree}", make,
                            [("zip+age+md5sum+hashdeep", peer, 0.5),
                             ("limit: CPU (user+sys)/2", cpu_floor, None),
                             ("limit: dd write, synced",
                              f"dd if=/dev/zero of={out}/dd.bin bs=1M "
                              f"count={written // MiB + 1} conv=fsync status=none", None)],
                            rounds, root)
                finally:
                    shutil.rmtree(shm, ignore_errors=True)
        finally:
            service.terminate()
            service.wait()

    if "verify" in only:
        # A deposit of four files (a quarter of the size each) checked whole
        # with the notary's key, against what a notary does without verify:
        # decrypt the object, then compare the archive with the inventory.
        keys = _keys(vorbix, root)
        name = f"verify{verify_mib}"
        tree = os.path.join(root, name)
        os.makedirs(tree, exist_ok=True)
        for i in range(4):
            _write_pseudo_random(os.path.join(tree, f"f{i}.bin"), verify_mib * MiB // 4 + i)
        where = os.path.join(root, f"{name}-deposit")
        session = _deposit(vorbix, depot, keys, root, tree, where)
        notary_key = os.path.join(keys, "notaris", "private.key")
        peer = (f"{vorbix} --input-folder {where} --output-folder {out} decrypt {name}.bin {session} && "
                f"{vorbix} diff {where}/{name}.csv {out}/{name}.zip")
        compare(table, f"verify {verify_mib} MiB, key",
                f"{vorbix} --input-folder {where} --output-folder {out} verify {name}.json {notary_key}",
                [("decrypt + diff B.csv B.zip", peer, 0.6),
                 # Its floor: the container's MD5 for CHECKSUM, one stream
                 # over every byte of B.bin in order, which no split shortens.
                 ("limit: md5sum B.bin", f"md5sum {where}/{name}.bin > /dev/null", None)],
                rounds, root)
        _run(f"rm -f {out}/{name}.zip")

    if "memory" in only or "verify-memory" in only:
        # One file of 4 GiB less two bytes, the largest an archive entry holds:
        # make (archive, encryption, inventory) and decrypt must not hold it
        # in memory. One run each; the outputs are removed. `verify-memory`
        # runs the verify row alone (make still makes its deposit, untimed).
        rows = {"make", "verify", "decrypt"} if "memory" in only else {"verify"}
        huge = os.path.join(root, "huge")
        os.makedirs(huge, exist_ok=True)
        _write_pseudo_random(os.path.join(huge, "one.bin"), 4096 * MiB - 2)
        keys = _keys(vorbix, root)
        service, url = _depot(depot, keys, root)
        mem = os.path.join(root, "mem-out")
        os.makedirs(mem, exist_ok=True)
        try:
            wall, rss = timed(f"{vorbix} {url} --output-folder {mem} make 1 huge", root,
                              measure_rss=True)
            if "make" in rows:
                table.add_memory("make 4 GiB file", wall, rss, 64)
        finally:
            service.terminate()
            service.wait()
        notary_key = os.path.join(keys, "notaris", "private.key")
        # verify with the key and the archive beside it: every file read,
        # the archive decrypted in memory.
        wall, rss = timed(f"{vorbix} --input-folder {mem} --output-folder {mem} verify huge.json "
                          f"{notary_key}", root, measure_rss=True)
        table.add_memory("verify 4 GiB file", wall, rss, 64)
        if "decrypt" in rows:
            os.remove(os.path.join(mem, "huge.zip"))
            object_key = json.load(open(os.path.join(mem, "huge.json")))["KEY"]
            session = _run(f"{vorbix} key {object_key} {notary_key}").stdout.strip().rsplit(" ", 1)[-1]
            wall, rss = timed(f"{vorbix} --input-folder {mem} --output-folder {mem} decrypt huge.bin "
                              f"{session}", root, measure_rss=True)
            table.add_memory("decrypt 4 GiB file", wall, rss, 64)
        shutil.rmtree(mem)

    if "diff" in only:
        old, new = make_inventories()
        # The same work with standard tools: both lists keyed by path, sorted
        # and joined, unmatched lines of both sides kept.
        peer = (f"join -t '\t' -a1 -a2 "
                f"<(awk -F, 'NR>1{{print $1\"/\"$2\"\\t\"$3\"\\t\"$4}}' {old} | LC_ALL=C sort) "
                f"<(awk -F, 'NR>1{{print $1\"/\"$2\"\\t\"$3\"\\t\"$4}}' {new} | LC_ALL=C sort) "
                f"> {out}/joined.txt")
        compare(table, "diff 1M vs 1M", f"{vorbix} diff {old} {new} > {out}/diff.txt",
                [("sort + join", f"bash -c {_quote(peer)}", 0.3)], rounds, root)


def _quote(s):
    return "'" + s.replace("'", "'\\''") + "'"
