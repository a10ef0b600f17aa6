"""The copy recorder (copy_recorder.c) as a child reaches it, preloaded by run_copy_recorder_child in
db_helpers: `recorded(call)` runs `call()` with the copies, fills and allocations of at least 64
bytes that any thread asks the C library for noted, and returns its result with the notes."""

import ctypes
import os

lib = ctypes.CDLL(os.environ["TOVIK_COPY_RECORDER"])
lib.copy_recorder_arm.argtypes = [ctypes.c_size_t]
lib.copy_recorder_disarm.restype = ctypes.c_long
lib.copy_recorder_note.argtypes = [ctypes.c_long, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_size_t),
                                   ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_size_t)]
lib.copy_recorder_note.restype = ctypes.c_int

COPY, FILL, ALLOC = 0, 1, 2
MAX_NOTES = 1 << 16


def recorded(call, min_size=64):
    """(call(), [(kind, destination, source, size), ...]) in the order the calls were made; a fill
    has source 0, an allocation the block as its destination and source 0."""
    lib.copy_recorder_arm(min_size)
    try:
        result = call()
    finally:
        count = lib.copy_recorder_disarm()
    assert count <= MAX_NOTES, f"{count} copies, fills and allocations: more than the recorder keeps"
    kind, dst, src, size = ctypes.c_int(), ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
    notes = []
    for i in range(count):
        assert lib.copy_recorder_note(i, kind, dst, src, size)
        notes.append((kind.value, dst.value, src.value, size.value))
    return result, notes
