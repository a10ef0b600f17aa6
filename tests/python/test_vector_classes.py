"""The vector option and result classes and brute-force search, as a user calls them."""

import struct
import sys

import pytest

import _tovik as t
from array_helpers import array_subclasses
from db_helpers import run_copy_recorder_child


def f32(x):
    """The value of x rounded to a 32-bit float, as Python sees an f32 widened back."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- Class declarations ------------------------------------------------------------------------

CLASS_DOCS = [
    ("IvfConfig", "Configuration for IVF index", "(n_clusters=None, n_probe=None, metric=None)"),
    ("PqConfig", "Configuration for Product Quantization", "(num_subspaces=None, num_centroids=None, max_iterations=None)"),
    ("SearchOptions", "Options for vector search", "(n_probe=None, threshold=None)"),
    ("SearchResult", "Result of a vector search", None),
    ("IvfStats", "Statistics for IVF index", None),
    ("IvfIndex", "IVF (Inverted File) index for approximate nearest neighbor search", "(dimensions, config=None)"),
    ("IvfPqIndex", "IVF-PQ combined index for memory-efficient approximate nearest neighbor search",
     "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)"),
]


@pytest.mark.parametrize("name,doc,signature", CLASS_DOCS)
def test_class_docs_and_signatures(name, doc, signature):
    cls = getattr(t, name)
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


ATTRIBUTE_DOCS = [
    ("IvfConfig", "n_clusters", "Number of clusters (default: 100)"),
    ("IvfConfig", "n_probe", "Number of clusters to probe during search (default: 10)"),
    ("IvfConfig", "metric", 'Distance metric ("cosine", "euclidean", "dot_product")'),
    ("PqConfig", "num_subspaces", "Number of subspaces (must divide dimensions evenly)"),
    ("PqConfig", "num_centroids", "Number of centroids per subspace (default: 256)"),
    ("PqConfig", "max_iterations", None),
    ("SearchOptions", "n_probe", "Number of clusters to probe (overrides index default)"),
    ("SearchOptions", "threshold", "Minimum similarity threshold (0-1)"),
    ("SearchResult", "vector_id", "Vector ID"),
    ("SearchResult", "node_id", "Associated node ID"),
    ("SearchResult", "distance", "Distance from query"),
    ("SearchResult", "similarity", "Similarity score (0-1, higher is more similar)"),
    ("IvfStats", "trained", "Whether the index is trained"),
    ("IvfStats", "n_clusters", "Number of clusters"),
    ("IvfStats", "total_vectors", "Total vectors in the index"),
    ("IvfStats", "avg_vectors_per_cluster", "Average vectors per cluster"),
    ("IvfStats", "empty_cluster_count", "Number of empty clusters"),
    ("IvfStats", "min_cluster_size", "Minimum cluster size"),
    ("IvfStats", "max_cluster_size", "Maximum cluster size"),
    ("IvfIndex", "dimensions", "Get the number of dimensions"),
    ("IvfIndex", "trained", "Check if the index is trained"),
    ("IvfPqIndex", "dimensions", "Get the number of dimensions"),
    ("IvfPqIndex", "trained", "Check if the index is trained"),
]


@pytest.mark.parametrize("cls,attr,doc", ATTRIBUTE_DOCS)
def test_attribute_docs(cls, attr, doc):
    assert getattr(getattr(t, cls), attr).__doc__ == doc


IVF_METHODS = [
    ("add_training_vectors", "add_training_vectors($self, vectors, num_vectors)", "Add training vectors",
     "Add training vectors"),
    ("train", "train($self)", "Train the index on added training vectors", "Train the index"),
    ("insert", "insert($self, vector_id, vector)", "Insert a vector into the index", "Insert a vector"),
    ("delete", "delete($self, vector_id, vector)", "Delete a vector from the index", "Delete a vector"),
    ("clear", "clear($self)", "Clear all data from the index", "Clear the index"),
    ("search", "search($self, manifest_json, query, k, options=None)", "Search for k nearest neighbors",
     "Search for k nearest neighbors using PQ distance approximation"),
    ("search_multi", "search_multi($self, manifest_json, queries, k, aggregation, options=None)",
     "Search with multiple query vectors", "Search with multiple query vectors"),
    ("stats", "stats($self)", "Get index statistics", "Get index statistics"),
    ("serialize", "serialize($self)", "Serialize the index to bytes", "Serialize the index to bytes"),
    ("deserialize", "deserialize(data)", "Deserialize an index from bytes", "Deserialize an index from bytes"),
]


@pytest.mark.parametrize("method,signature,ivf_doc,pq_doc", IVF_METHODS)
def test_index_method_docs(method, signature, ivf_doc, pq_doc):
    expected_sig = signature[signature.index("("):]
    for cls, doc in ((t.IvfIndex, ivf_doc), (t.IvfPqIndex, pq_doc)):
        m = getattr(cls, method)
        assert m.__doc__ == doc
        assert m.__text_signature__ == expected_sig


def test_brute_force_function_and_registration():
    assert t.brute_force_search.__doc__ == "Perform brute-force search over all vectors"
    assert t.brute_force_search.__text_signature__ == "(vectors, node_ids, query, k, metric=None)"
    assert t.brute_force_search.__module__ == "_tovik"
    names = ["IvfIndex", "IvfPqIndex", "IvfConfig", "PqConfig", "SearchOptions", "SearchResult", "IvfStats"]
    registered = [n for n in t.__all__ if n in names]
    assert registered == names
    assert t.__all__[-1] == "brute_force_search"
    assert not hasattr(t, "BruteForceResult")


# ---- Option classes ------------------------------------------------------------------------------

REPRS = [
    (lambda: t.IvfConfig(), "IvfConfig(n_clusters=None, n_probe=None, metric=None)"),
    (lambda: t.IvfConfig(n_clusters=50), "IvfConfig(n_clusters=Some(50), n_probe=None, metric=None)"),
    (lambda: t.IvfConfig(50, metric="l2"), 'IvfConfig(n_clusters=Some(50), n_probe=None, metric=Some("l2"))'),
    (lambda: t.IvfConfig(metric='a"b\\c\n'), 'IvfConfig(n_clusters=None, n_probe=None, metric=Some("a\\"b\\\\c\\n"))'),
    (lambda: t.PqConfig(1, 2, 3), "PqConfig(num_subspaces=Some(1), num_centroids=Some(2))"),
    (lambda: t.SearchOptions(threshold=1), "SearchOptions(n_probe=None, threshold=Some(1.0))"),
    (lambda: t.SearchOptions(-1, 0.5), "SearchOptions(n_probe=Some(-1), threshold=Some(0.5))"),
    (lambda: t.SearchOptions(threshold=1e16), "SearchOptions(n_probe=None, threshold=Some(1e16))"),
    (lambda: t.SearchOptions(threshold=1e-5), "SearchOptions(n_probe=None, threshold=Some(1e-5))"),
    (lambda: t.SearchOptions(threshold=float("nan")), "SearchOptions(n_probe=None, threshold=Some(NaN))"),
    (lambda: t.SearchOptions(threshold=float("-inf")), "SearchOptions(n_probe=None, threshold=Some(-inf))"),
]


@pytest.mark.parametrize("make,text", REPRS)
def test_option_reprs(make, text):
    obj = make()
    assert repr(obj) == text
    assert str(obj) == text


def test_option_assignment_rules():
    o = t.SearchOptions(threshold=1)
    o.n_probe = 4
    assert repr(o) == "SearchOptions(n_probe=Some(4), threshold=Some(1.0))"
    o.n_probe = -1
    assert o.n_probe == -1
    with pytest.raises(OverflowError):
        o.n_probe = 2**31
    with pytest.raises(OverflowError):
        t.SearchOptions(n_probe=2**31)
    with pytest.raises(TypeError, match="argument 'n_probe'"):
        o.n_probe = 1.5
    c = t.IvfConfig(metric="l2")
    c.metric = None
    assert c.metric is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.metric
    with pytest.raises(TypeError, match="argument 'metric': 'int' object cannot be converted to 'PyString'"):
        c.metric = 3
    with pytest.raises(AttributeError):
        c.undeclared = 1
    p = t.PqConfig(max_iterations=7)
    assert p.max_iterations == 7 and p.num_subspaces is None


@pytest.mark.parametrize("cls", ["SearchResult", "IvfStats"])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined for " + cls):
        getattr(t, cls)()


# ---- Brute-force search --------------------------------------------------------------------------

def test_brute_force_eight_lane_sum_is_exact():
    # Lanes: the ninth term joins lane 0 after the first block, so 1e8 and -1e8 cancel first.
    r = t.brute_force_search([[1e8, 1, 1, 1, 1, 1, 1, 1, -1e8]], [1], [1.0] * 9, 1, "dot")
    assert len(r) == 1
    assert r[0].distance == -7.0 and r[0].similarity == 7.0 and r[0].node_id == 1
    assert repr(r[0]) == "BruteForceResult(node_id=1, distance=-7.0000, similarity=7.0000)"
    assert type(r[0]).__name__ == "BruteForceResult"
    assert type(r[0]).__doc__ == "Brute force search result"
    # Products rounded before they are added: 0.1f * 0.1f summed twice, no fused multiply-add.
    a = f32(0.1)
    prod = f32(a * a)
    expected = f32(prod + prod)
    r = t.brute_force_search([[0.1, 0.1]], [5], [0.1, 0.1], 1, "dot")
    assert r[0].distance == -expected


def test_brute_force_no_fma_cancellation():
    # Terms 0 and 8 share lane 0: s0 = -round(x*x), then s0 += x*x. Rounding the product first
    # gives exactly 0; a fused multiply-add would leave the product's rounding error, 2^-24.
    x = f32(1.0 + 2.0**-12)
    p = f32(x * x)
    r = t.brute_force_search([[-p, 0, 0, 0, 0, 0, 0, 0, x]], [1], [1.0, 0, 0, 0, 0, 0, 0, 0, x], 1, "dot")
    assert r[0].distance == 0.0


def test_brute_force_order_and_counts():
    vecs = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [0.5, 0.0]]
    ids = [10, 11, 12, 13]
    r = t.brute_force_search(vecs, ids, [1.0, 0.0], -1, "dot")
    assert [x.node_id for x in r] == [10, 12, 13, 11]  # equal distances keep input order
    assert [x.distance for x in r] == [-1.0, -1.0, -0.5, -0.0]
    assert len(t.brute_force_search(vecs, ids, [1.0, 0.0], 0)) == 0
    assert len(t.brute_force_search(vecs, ids, [1.0, 0.0], 99)) == 4
    assert t.brute_force_search([], [], [1.0], 5) == []


def test_brute_force_metrics():
    r = t.brute_force_search([[3.0, 0.0]], [1], [2.0, 0.0], 1)  # cosine, unnormalised
    assert (r[0].distance, r[0].similarity) == (-5.0, 6.0)
    r = t.brute_force_search([[3.0, 4.0]], [1], [0.0, 0.0], 1, "L2")
    assert (r[0].distance, r[0].similarity) == (5.0, f32(1 / 6))
    r = t.brute_force_search([[3.0, 4.0]], [1], [0.0, 0.0], 1, "manhattan")  # unknown: cosine
    assert r[0].distance == 1.0
    r = t.brute_force_search([[3.0, 4.0]], [1], [], 1)
    assert (r[0].distance, r[0].similarity) == (1.0, 0.0)
    r = t.brute_force_search([[3.0, 4.0]], [1], [], 1, "euclidean")
    assert (r[0].distance, r[0].similarity) == (0.0, 1.0)
    # A vector shorter than the query is compared over its own length, never read past its end.
    r = t.brute_force_search([[1.0], [1.0, 1.0, 1.0]], [1, 2], [1.0, 1.0, 1.0], -1, "dot")
    assert [(x.node_id, x.distance) for x in r] == [(2, -3.0), (1, -1.0)]
    # Bytes are a buffer of numbers: their byte values, not floats packed in them.
    r = t.brute_force_search([b"\x03\x04", bytearray(b"\x01")], [1, 2], b"\x01\x00", -1, "dot")
    assert [(x.node_id, x.distance) for x in r] == [(1, -3.0), (2, -1.0)]


def test_brute_force_nan_sorts_last():
    nan = float("nan")
    r = t.brute_force_search([[nan], [2.0], [nan], [1.0]], [1, 2, 3, 4], [1.0], -1, "dot")
    assert [x.node_id for x in r] == [2, 4, 1, 3]
    assert repr(r[2]) == "BruteForceResult(node_id=1, distance=NaN, similarity=NaN)"


ARGUMENT_ERRORS = [
    (lambda: t.brute_force_search([[1.0]], [1, 2], [1.0], 1), RuntimeError,
     "vectors and node_ids must have same length"),
    (lambda: t.brute_force_search("ab", [1], [1.0], 1), TypeError, "argument 'vectors': Can't extract `str` to `Vec`"),
    (lambda: t.brute_force_search(["ab"], [1], [1.0], 1), TypeError, "argument 'vectors': Can't extract `str` to `Vec`"),
    (lambda: t.brute_force_search([[1.0]], "1", [1.0], 1), TypeError, "argument 'node_ids': Can't extract `str` to `Vec`"),
    (lambda: t.brute_force_search([[1.0]], [1], "a", 1), TypeError, "argument 'query': Can't extract `str` to `Vec`"),
    (lambda: t.brute_force_search([[1.0]], [1], 5, 1), TypeError, "argument 'query': 'int' object cannot be converted to 'Sequence'"),
    (lambda: t.brute_force_search([[1.0]], [2**63], [1.0], 1), OverflowError, None),
    (lambda: t.brute_force_search([[1.0]], [1], [1.0], 2**31), OverflowError, None),
    (lambda: t.brute_force_search([[1.0]], [1], [1.0], 1, 3), TypeError, "argument 'metric'"),
    (lambda: t.brute_force_search([[1.0]], [1], [1.0]), TypeError,
     "brute_force_search() missing 1 required positional argument: 'k'"),
]


@pytest.mark.parametrize("call,exc,text", ARGUMENT_ERRORS)
def test_brute_force_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_brute_force_keywords_and_sequences():
    r = t.brute_force_search(vectors=((1.0, 0.0),), node_ids=(7,), query=range(2), k=1, metric=None)
    assert r[0].node_id == 7 and r[0].distance == 1.0


def test_numpy_buffers_give_the_same_values():
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    data = rng.standard_normal((20, 5))
    q = rng.standard_normal(5)
    ids = list(range(20))

    def run(vecs, query):
        return [(x.node_id, x.distance) for x in t.brute_force_search(vecs, ids, query, -1, "l2")]

    plain = run(data.tolist(), q.tolist())
    assert run(data, q) == plain
    assert run(list(data), q) == plain  # a list of 1-D arrays
    assert run(np.asfortranarray(data), q[::1]) == plain  # strided 2-D buffer
    d32, q32 = data.astype(np.float32), q.astype(np.float32)
    assert run(d32, q32) == run(d32.tolist(), q32.tolist())
    # Integer arrays take the element-by-element road.
    ints = t.brute_force_search(np.array([[3, 4]]), [1], np.array([0, 0]), 1, "l2")
    assert ints[0].distance == 5.0


class Shrinking(float):
    """A float whose conversion empties the list it sits in, as Python code inside a conversion may."""

    def __new__(cls, value, owner):
        obj = super().__new__(cls, value)
        obj.owner = owner
        return obj

    def __float__(self):
        self.owner.clear()
        return super().__float__()


def test_vector_arguments_of_every_form_convert_alike():
    import array
    rows = [[3.0, 4.0, 0.1], [1e-3, -2.5, 1e39]]
    ids = [1, 2]
    q = [0.5, 0.25, 2.0 ** 60 + 1.0]

    def run(vecs, query):
        return [(x.node_id, x.distance) for x in t.brute_force_search(vecs, ids, query, -1, "dot")]

    plain = run(rows, q)
    assert run(tuple(tuple(r) for r in rows), tuple(q)) == plain
    assert run([array.array("d", r) for r in rows], array.array("d", q)) == plain
    assert run([memoryview(array.array("d", r)) for r in rows], memoryview(array.array("d", q))) == plain
    # Integer buffers give the values the same integers give as Python ints.
    for code in "bBhHiIlLqQ":
        values = [1, 2, 100]
        assert run([array.array(code, values)] * 2, array.array(code, values)) == run([values] * 2, values)
    big = [2**53 + 1, -(2**62) - 1, 2**24 + 1]
    assert run([array.array("q", big)] * 2, big) == run([big] * 2, big)
    # A list changed by an element's own conversion is read as it is after the change.
    owner = [1.0, 2.0, 3.0]
    owner[0] = Shrinking(1.0, owner)
    assert t.brute_force_search([owner], [1], [1.0], 1, "dot")[0].distance == -1.0


def test_numpy_rows_and_lists_give_the_same_values_everywhere():
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(4)
    for dtype in (np.float32, np.float64, np.int64, np.int16):
        data = (rng.standard_normal((30, 8)) * 100).astype(dtype)
        q = data[3] + 1
        want = [(r.node_id, r.distance) for r in t.brute_force_search(data.tolist(), list(range(30)), q.tolist(), -1)]
        for vecs in (data, list(data), data[:, ::1], np.asfortranarray(data)):
            got = [(r.node_id, r.distance) for r in t.brute_force_search(vecs, list(range(30)), q, -1)]
            assert got == want, dtype
        backwards = [(r.node_id, r.distance) for r in t.brute_force_search(data[::-1], list(range(30)), q, -1)]
        assert backwards == [(r.node_id, r.distance) for r in t.brute_force_search(
            data[::-1].tolist(), list(range(30)), q.tolist(), -1)]
    idx = t.IvfIndex(8, t.IvfConfig(n_clusters=2, metric="l2"))
    data = rng.standard_normal((40, 8)).astype(np.float32)
    idx.add_training_vectors(data.reshape(-1), 40)
    idx.train()
    for i, row in enumerate(data):
        idx.insert(i, row)
    assert idx.delete(5, data[5]) and not idx.delete(5, data[5].tolist())


def test_arrays_whose_elements_differ_from_their_buffer_convert_element_by_element():
    """A subclass that changes item access or iteration, or a masked array, gives what its elements
    give, not what its buffer holds; a plain subclass gives the same either way."""
    import warnings
    np = pytest.importorskip("numpy")
    ItemOverride, IterOverride, Plain = array_subclasses(np)

    def outcome(call):
        try:
            return [(r.node_id, repr(r.distance)) for r in call()]
        except Exception as e:  # noqa: BLE001
            return (type(e), str(e))

    base = np.array([1.0, 2.0, 3.0])
    arrays = [np.ma.array(base, mask=[0, 1, 0]), base.view(ItemOverride), base.view(IterOverride), base.view(Plain)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for a in arrays:
            elements = list(a)
            assert outcome(lambda: t.brute_force_search([[1.0] * 3], [1], a, 1, "dot")) == \
                outcome(lambda: t.brute_force_search([[1.0] * 3], [1], elements, 1, "dot")), type(a)
            assert outcome(lambda: t.brute_force_search([a], [1], [1.0] * 3, 1, "dot")) == \
                outcome(lambda: t.brute_force_search([elements], [1], [1.0] * 3, 1, "dot")), type(a)
        ids = np.ma.array([5, 6], mask=[0, 1])
        assert outcome(lambda: t.brute_force_search([[1.0], [2.0]], ids, [1.0], -1)) == \
            outcome(lambda: t.brute_force_search([[1.0], [2.0]], list(ids), [1.0], -1))
        assert outcome(lambda: t.brute_force_search([[1.0], [2.0]], ids.view(np.ndarray), [1.0], -1, "dot")) == \
            [(6, "-2.0"), (5, "-1.0")]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a copy recorder")
def test_a_list_of_vectors_converts_in_linear_time(tmp_path):
    """Rows appended to one array must not copy it whole for each row. Converting N rows of 16
    values keeps 64·N bytes; growing its arrays by doubling copies less than what they end up
    holding, where a copy per row would copy about 32·N² bytes (1.3·10^8 at 2 000 rows, 1.3·10^11
    at 64 000). Every copy the call makes is counted by the copy recorder in a child process
    (copy_recorder_child.py, group "lists"), so no clock is read."""
    report = run_copy_recorder_child("copy_recorder_child.py", str(tmp_path), "lists")
    for n in (2_000, 64_000):
        assert report[f"lists {n}"]["copied"] < 3 * 64 * n, (n, report[f"lists {n}"]["copied"])


def test_brute_force_keeps_the_stable_order_whatever_k():
    """Equal distances in input order and NaN last, both when k keeps few of many vectors and when it
    keeps them all."""
    nan = float("nan")
    rows = [[1.0, 0.0]] * 40 + [[nan, 0.0]] * 3 + [[2.0, 0.0]] * 40 + [[0.5, 0.0]]
    ids = list(range(100, 100 + len(rows)))
    everything = t.brute_force_search(rows, ids, [1.0, 0.0], -1, "dot")
    order = [r.node_id for r in everything]
    assert order[:40] == list(range(143, 183))  # the forty at distance -2, in input order
    assert order[40:80] == list(range(100, 140))
    assert order[80] == 183 and order[81:] == [140, 141, 142]
    for k in (1, 2, 3, 5, 41, 44):
        assert [r.node_id for r in t.brute_force_search(rows, ids, [1.0, 0.0], k, "dot")] == order[:k]


def test_brute_force_node_ids_from_buffers():
    import array
    rows = [[1.0], [3.0], [2.0]]
    for ids in (array.array("q", [7, -8, 9]), array.array("i", [7, -8, 9]), memoryview(array.array("h", [7, -8, 9])),
                memoryview(array.array("q", [9, -8, 7, 0]))[::-1][1:]):
        assert [r.node_id for r in t.brute_force_search(rows, ids, [1.0], -1, "dot")] == [-8, 9, 7]
    with pytest.raises(OverflowError):
        t.brute_force_search(rows, array.array("Q", [1, 2**63, 3]), [1.0], 1)
    with pytest.raises(TypeError):
        t.brute_force_search(rows, array.array("d", [1, 2, 3]), [1.0], 1)
