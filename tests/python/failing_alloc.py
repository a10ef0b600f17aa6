"""The failing allocator (failing_alloc.c) as the child of a sweep reaches it, preloaded by
run_failing_alloc_child in db_helpers: `lib.failing_alloc_arm(MODULE, k, mode)` makes the k-th
allocation inside the module fail, ONCE or FROM_THEN_ON, with STARTED_THREADS added to count the
allocations of the threads the module starts too, and `lib.failing_alloc_disarm()` stops it.
Importing it names the module to the allocator (so the threads it starts from then on are known),
and keeps collections (and the finalisers they run) from starting inside a call under test."""

import ctypes
import gc
import os

import _tovik

gc.disable()

lib = ctypes.CDLL(os.environ["TOVIK_FAILING_ALLOC"])
lib.failing_alloc_arm.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
lib.failing_alloc_arm.restype = ctypes.c_int
lib.failing_alloc_watch.argtypes = [ctypes.c_char_p]
lib.failing_alloc_watch.restype = ctypes.c_int
lib.failing_alloc_disarm.restype = ctypes.c_long
lib.failing_alloc_counted.restype = ctypes.c_long
MODULE = os.path.basename(_tovik.__file__).encode()
lib.failing_alloc_watch(MODULE)

ONCE, FROM_THEN_ON, STARTED_THREADS = 0, 1, 2


class Mismatch(AssertionError):
    """What a child finds broken at an allocation point: a promise the call did not keep."""


def check(condition, what):
    if not condition:
        raise Mismatch(what)
