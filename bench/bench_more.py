"""Benchmarks of make, decrypt and diff (added as those commands exist)."""


def run(table, only, rounds, vorbix, depot, trees, root, out, compare, make_inventories):
    pass
