"""Memory running out in an IvfIndex or IvfPqIndex call: the call raises MemoryError, the index is
what it was before the call (an untrained index stays untrained with its training vectors, a
trained one keeps its centroids, codebooks, lists and codes), and the next call works.

Every call, with each of its allocations failing in turn, runs in a child with the failing allocator
preloaded (failing_alloc.c); so does every call made first in a process and on a new thread. A training that asks for more memory than there is (the IVF-PQ table
of n_clusters² centroid distances) is tested in test_vector_indexes.py under a capped address
space."""

import sys

import pytest

from db_helpers import run_failing_alloc_child, scratch  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a failing allocator")


def test_every_index_call_short_of_memory_raises_and_changes_nothing():
    report = run_failing_alloc_child("index_alloc_child.py")
    for call, (failed_at, outcomes) in report.items():
        # Each allocation that failed was met cleanly; where one failed, MemoryError was raised.
        assert failed_at == 0 or "MemoryError" in outcomes, (call, failed_at, outcomes)
    for kind in ("ivf", "pq"):
        for call in ("add_training_vectors", "train", "insert new", "search"):
            assert report[f"{kind} euclidean {call}"][0] > 0, (kind, call)


def test_every_first_index_call_on_a_new_thread_short_of_memory_fails_cleanly(scratch):
    # Each call made first in a process and on a new thread (the training's workers counted too),
    # with each of its allocations failing, once or from then on: MemoryError or its result, never
    # the end of the process, and the index is as the call left it and takes the call again.
    met = run_failing_alloc_child("first_call_alloc_child.py", "indexes", "-", scratch)
    for kind in ("ivf", "pq"):
        for call in ("construct", "add_training_vectors", "train", "insert", "delete", "search", "search_multi",
                     "deserialize"):
            for mode in ("once", "from then on"):
                assert "MemoryError" in met[f"{kind} {call} {mode}"], (kind, call, mode, met)
