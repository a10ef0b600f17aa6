"""Memory running out in an IvfIndex or IvfPqIndex call: the call raises MemoryError, the index is
what it was before the call (an untrained index stays untrained with its training vectors, a
trained one keeps its centroids, codebooks, lists and codes), and the next call works.

Every call, with each of its allocations failing in turn, runs in a child with the failing allocator
preloaded (failing_alloc.c). A training that asks for more memory than there is (the IVF-PQ table
of n_clusters² centroid distances) is tested in test_vector_indexes.py under a capped address
space."""

import json
import os
import sys

import pytest

from db_helpers import run_watched

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a failing allocator")


def failing_allocator():
    """The failing allocator the test build makes beside the module, or None."""
    import _tovik

    path = os.path.join(os.path.dirname(_tovik.__file__), "libtovik_failing_alloc.so")
    return path if os.path.exists(path) else None


def test_every_index_call_short_of_memory_raises_and_changes_nothing():
    allocator = failing_allocator()
    if allocator is None:
        pytest.skip("the failing allocator is built with the tests (TOVIK_BUILD_TESTS=ON)")
    child = os.path.join(os.path.dirname(os.path.abspath(__file__)), "index_alloc_child.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=allocator, PYTHONMALLOC="malloc",
               TOVIK_FAILING_ALLOC=allocator)
    out = run_watched([sys.executable, child], timeout=900, env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    for call, (failed_at, outcomes) in report.items():
        # Each allocation that failed was met cleanly; where one failed, MemoryError was raised.
        assert failed_at == 0 or "MemoryError" in outcomes, (call, failed_at, outcomes)
    for kind in ("ivf", "pq"):
        for call in ("add_training_vectors", "train", "insert new", "search"):
            assert report[f"{kind} euclidean {call}"][0] > 0, (kind, call)
