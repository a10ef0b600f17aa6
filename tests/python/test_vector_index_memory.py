"""Memory running out in an IvfIndex or IvfPqIndex call: the call raises MemoryError, the index is
what it was before the call (an untrained index stays untrained with its training vectors, a
trained one keeps its centroids, codebooks, lists and codes), and the next call works.

Every call, with each of its allocations failing in turn, runs in a child with the failing allocator
preloaded (failing_alloc.c). A training that asks for more memory than there is (the IVF-PQ table
of n_clusters² centroid distances) is tested in test_vector_indexes.py under a capped address
space."""

import sys

import pytest

from db_helpers import run_failing_alloc_child

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a failing allocator")


def test_every_index_call_short_of_memory_raises_and_changes_nothing():
    report = run_failing_alloc_child("index_alloc_child.py")
    for call, (failed_at, outcomes) in report.items():
        # Each allocation that failed was met cleanly; where one failed, MemoryError was raised.
        assert failed_at == 0 or "MemoryError" in outcomes, (call, failed_at, outcomes)
    for kind in ("ivf", "pq"):
        for call in ("add_training_vectors", "train", "insert new", "search"):
            assert report[f"{kind} euclidean {call}"][0] > 0, (kind, call)
