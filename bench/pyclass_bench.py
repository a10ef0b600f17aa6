"""Cost of the class mechanism on its hottest road: construct one FullEdge per edge of a list and
read its three fields, against building and reading plain tuples in the same run. Prints the ratio
(the goal is within 2x of tuples)."""

import gc
import time

import _tovik

N = 1_000_000
ROUNDS = 5


def edges_as_objects(srcs):
    full_edge = _tovik.FullEdge
    out = [full_edge(s, 3, s + 1) for s in srcs]
    total = 0
    for e in out:
        total += e.src + e.etype + e.dst
    return total


def edges_as_tuples(srcs):
    out = [(s, 3, s + 1) for s in srcs]
    total = 0
    for e in out:
        total += e[0] + e[1] + e[2]
    return total


def best_of(fn, arg):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    srcs = list(range(N))
    assert edges_as_objects(srcs[:1000]) == edges_as_tuples(srcs[:1000])
    tuples = best_of(edges_as_tuples, srcs)
    objects = best_of(edges_as_objects, srcs)
    print(f"FullEdge construct+read, {N} edges: {objects * 1e3:.1f} ms")
    print(f"tuple    construct+read, {N} edges: {tuples * 1e3:.1f} ms")
    print(f"ratio FullEdge / tuple: {objects / tuples:.2f}x (goal <= 2x)")
    # Tuples are tracked by the cyclic collector and FullEdge objects are not; without the
    # collector the comparison shows the cost of the calls and attribute reads alone.
    gc.disable()
    try:
        tuples = best_of(edges_as_tuples, srcs)
        objects = best_of(edges_as_objects, srcs)
    finally:
        gc.enable()
    print(f"ratio FullEdge / tuple, collector off: {objects / tuples:.2f}x")


if __name__ == "__main__":
    main()
