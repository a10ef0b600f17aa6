"""What a property key that holds a node vector reads, on every layout (single file; directory;
directory with MVCC), checked against a small model after every transaction, fold and reopen.

The rules the model keeps, per (node, key):
- a node vector is what the key reads while it exists (a vector value set under the key that
  loads as that same vector reads as it was given); whatever else was set there is hidden;
- deleting the vector deletes the key's property when the key reads a vector (the node's vector, or
  a vector value set as a property); a key that reads anything else keeps it;
- setting a vector where the key holds a vector value that the node's vector hides and that
  loads as the new vector writes that vector (normalised) over the value, so a hidden value
  never reads as given again (one the new vector hides too stays hidden until then);
- a fold writes each node vector over its key's property, and makes a vector value set as a
  property, over no vector, the node's vector.
The fold's rule loses a hidden value, and so do the deletion and the next vector: no read depends on
where folds or reopens fall. Only `get_node_vector` of a vector value set as a property waits for
the fold."""

import math
import struct
import random

import pytest

from db_helpers import FOLDS_BESIDE_A_TRANSACTION, LAYOUTS, fold, layout, layout_path, open_at, plain, pv  # noqa: F401


def each_state(d, path, layout):
    """Yields each state a check holds in, with the handle to read it through: in the log, after a
    fold, and after a reopen (the handle then is a new one, the caller's to close)."""
    for state in ("log", "fold", "reopen"):
        if state == "fold":
            fold(d)
        elif state == "reopen":
            d.close()
            d = open_at(path, layout)
        yield state, d


KEYS = (1, 2)


def is_vector(value):
    return value is not None and value[0] == "vector"


def normalised(values):
    length = math.sqrt(sum(x * x for x in values))
    return [x / length for x in values]


class Model:
    """The committed state per (node, key): the property as set (a plain (type, value) pair or None)
    and the node's vector (normalised, or None)."""

    def __init__(self):
        self.live = set()
        self.prop = {}
        self.vector = {}

    def read(self, n, k):
        if n not in self.live:
            return None
        p, v = self.prop.get((n, k)), self.vector.get((n, k))
        if v is None or self.derives(p, v):
            return p
        return plain(pv(v))

    def props(self, n):
        """What get_node_props reads of a live node."""
        return {k: self.read(n, k) for k in KEYS if self.read(n, k) is not None}

    @staticmethod
    def derives(p, v):
        """Whether the property `p` is a vector value that loads as the vector `v` (normalised:
        the model's vectors and values are exact, and none of its values is of unit length but in
        its own stored form)."""
        return is_vector(p) and normalised(p[1]) == v

    def apply(self, op):
        kind, n = op[0], op[1]
        if kind == "create":
            self.live.add(n)
        elif kind == "delete_node":
            self.live.discard(n)
            for k in KEYS:
                self.prop.pop((n, k), None)
                self.vector.pop((n, k), None)
        elif kind == "set_vector":
            slot, p, v, new = (n, op[2]), self.prop.get((n, op[2])), self.vector.get((n, op[2])), normalised(op[3])
            if n in self.live and v is not None and self.derives(p, new) and not self.derives(p, v):
                self.prop[slot] = plain(pv(new))
            self.vector[slot] = new
        elif kind == "delete_vector":
            if is_vector(self.read(n, op[2])):
                self.prop.pop((n, op[2]), None)
            self.vector.pop((n, op[2]), None)
        elif kind == "set_prop":
            self.prop[(n, op[2])] = plain(pv(op[3]))
        elif kind == "delete_prop":
            self.prop.pop((n, op[2]), None)

    def fold(self):
        for n in self.live:
            for k in KEYS:
                if self.vector.get((n, k)) is not None:
                    self.prop[(n, k)] = self.read(n, k)
                elif is_vector(self.prop.get((n, k))):
                    self.vector[(n, k)] = normalised(self.prop[(n, k)][1])


def call(db, op):
    kind, n = op[0], op[1]
    if kind == "set_vector":
        db.set_node_vector(n, op[2], op[3])
    elif kind == "delete_vector":
        db.delete_node_vector(n, op[2])
    elif kind == "set_prop":
        db.set_node_prop(n, op[2], pv(op[3]))
    elif kind == "delete_prop":
        db.delete_node_prop(n, op[2])
    elif kind == "delete_node":
        db.delete_node(n)


class Run:
    """One database and its model, driven in step: writes go to the database at once and to the
    model at commit, in call order."""

    def __init__(self, path, layout):
        self.path, self.layout = path, layout
        self.db = open_at(path, layout)
        self.model = Model()
        self.ids = []
        self.pending = []

    def begin(self):
        self.db.begin()
        self.pending = []

    def create(self):
        n = self.db.create_node()
        self.ids.append(n)
        self.pending.append(("create", n))
        return n

    def write(self, op):
        call(self.db, op)
        self.pending.append(op)

    def commit(self, where):
        self.db.commit()
        for op in self.pending:
            self.model.apply(op)
        self.check(where)

    def rollback(self, where):
        self.db.rollback()
        self.check(where)

    def fold(self, where):
        fold(self.db)
        self.model.fold()
        if not self.db.has_transaction():
            self.check(where)

    def reopen(self, where):
        self.db.close()
        self.db = open_at(self.path, self.layout)
        self.check(where)

    def check(self, where):
        db, model = self.db, self.model
        for n in self.ids:
            for k in KEYS:
                vector = model.vector.get((n, k)) if n in model.live else None
                got = (plain(db.get_node_prop(n, k)), db.get_node_vector(n, k), db.has_node_vector(n, k))
                assert got == (model.read(n, k), vector, vector is not None), (where, n, k)
            props = db.get_node_props(n)
            expected = model.props(n)
            got_props = None if props is None else {p.key_id: plain(p.value) for p in props}
            assert got_props == (expected if n in model.live else None), (where, n)

    def close(self):
        self.db.close()


# ---------------------------------------------------------------- tabled sequences

X, Y, Z = [2.0, 0.0, 0.0], [0.0, 3.0, 0.0], [0.0, 0.0, 1.0]
# Of four elements, each normalising exactly: W and W2 to the same vector, W1 and W3 to others.
W, W1, W2, W3 = [2.0, 2.0, 2.0, 2.0], [2.0, 0.0, 0.0, 0.0], [1.0, 1.0, 1.0, 1.0], [-1.0, 1.0, 1.0, 1.0]


def sv(v=X, k=1):
    return ("set_vector", k, v)


def dv(k=1):
    return ("delete_vector", k)


def sp(value=5, k=1):
    return ("set_prop", k, value)


def dp(k=1):
    return ("delete_prop", k)


def dn():
    return ("delete_node",)


# Transactions of writes to one node (created with the first one's writes, or in a transaction of
# its own before them), around a key that holds a vector or a value hidden by one.
SEQUENCES = {
    "prop-set-after-vector": [[sv(), sp(5)], [dv()]],
    "prop-set-before-vector": [[sp(5), sv()], [dv()]],
    "prop-set-alone-after": [[sv()], [sp(5)], [dv()]],
    "prop-set-alone-before": [[sp(5)], [sv()], [dv()]],
    "all-in-one": [[sv(), sp(5), dv()]],
    "set-then-delete-in-one": [[sv()], [sp(5), dv()]],
    "delete-then-set-in-one": [[sv(), sp(5)], [dv(), sp(7)]],
    "deleted-then-set-again": [[sv(), sp(5)], [dv()], [sp("s")], [sv(Y)], [dv()]],
    "vector-replaced": [[sv(), sp(5)], [sv(Y)], [dv()]],
    "vector-set-again": [[sv(), sp(5)], [dv()], [sv(Z)], [dv()]],
    "vector-value-over-vector": [[sv()], [sp([0.0, 4.0, 0.0])], [dv()]],
    "same-direction-over-vector": [[sv()], [sp([3.0, 0.0, 0.0])], [dv()]],
    "vector-value-alone": [[sp([0.0, 4.0, 0.0])], [dv()]],
    "plain-value-alone": [[sp(5), sp(6, 2)], [dv(), dv(2)]],
    "prop-deleted-under-vector": [[sp(5), sv()], [dp()], [dv()]],
    "two-keys": [[sv(X), sv(Y, 2), sp(5), sp(6, 2)], [dv()], [sp(7, 2), dv(2)]],
    "node-deleted": [[sv(), sp(5)], [dn()]],
    # A vector value hidden by one vector, then a vector it loads as: the value stays lost.
    "hidden-value-then-its-vector": [[sv()], [sp([0.0, 4.0, 0.0])], [sv(Y)], [dv()]],
    "hidden-value-then-another-then-its-vector": [[sv()], [sp([0.0, 4.0, 0.0])], [sv(Z)], [sv(Y)]],
    "own-value-then-another-then-its-vector": [[sv(Y), sp([0.0, 4.0, 0.0])], [sv(X)], [sv(Y)], [dv()]],
    "value-alone-then-another-then-its-vector": [[sp([0.0, 4.0, 0.0])], [sv(X)], [sv(Y)]],
    "hidden-value-then-its-vector-in-one": [[sv()], [sp([0.0, 4.0, 0.0]), sv(Y)]],
    "its-vector-then-value-in-one": [[sv()], [sv(Y), sp([0.0, 4.0, 0.0])]],
    "another-then-its-vector-in-one": [[sv(Y), sp([0.0, 4.0, 0.0])], [sv(X), sv(Y)]],
    "its-vector-after-deletion-in-one": [[sv(), sp([0.0, 4.0, 0.0])], [dv(), sv(Y)]],
    # The same over a fold between the first two (the value, or the vector, then in the snapshot),
    # with vectors of many nonzero elements, and one that parts from the value at its first two.
    "folded-value-then-another-then-its-vector": [[sp(W)], [sv(W1)], [sv(W2)]],
    "folded-value-then-another-then-one-apart": [[sp(W)], [sv(W1)], [sv(W3)]],
    "folded-vector-then-another-then-it-again": [[sv(W2)], [sv(W1)], [sv(W2)], [dv()]],
}


def run_sequence(path, layout, txs, created_apart, fold_at=None, reopen_at=None, fold_inside=None):
    """Runs `txs` once. `fold_at` / `reopen_at`: after that many transactions; `fold_inside`:
    (transaction, writes done) for a directory's fold beside its own open transaction."""
    run = Run(path, layout)
    try:
        if created_apart:
            run.begin()
            n = run.create()
            run.commit("created")
        done = 0

        def between(where):
            if fold_at == done:
                run.fold(where + " then fold")
            if reopen_at == done:
                run.reopen(where + " then reopen")

        between("start")
        for t, writes in enumerate(txs):
            run.begin()
            if not created_apart and t == 0:
                n = run.create()
            for w, op in enumerate(writes):
                if fold_inside == (t, w):
                    run.fold(f"inside {t}")
                run.write((op[0], n) + op[1:])
            if fold_inside == (t, len(writes)):
                run.fold(f"inside {t}")
            run.commit(f"commit {t}")
            done += 1
            between(f"commit {t}")
        run.fold("final fold")
        run.reopen("final reopen")
    finally:
        run.close()


def placements(layout, txs):
    yield {}
    for at in range(len(txs) + 1):
        yield {"fold_at": at}
        yield {"reopen_at": at}
    if FOLDS_BESIDE_A_TRANSACTION[layout]:
        for t, writes in enumerate(txs):
            for w in range(len(writes) + 1):
                yield {"fold_inside": (t, w)}


@pytest.mark.parametrize("created_apart", [False, True], ids=["created-with", "created-before"])
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_a_key_reads_the_same_wherever_folds_and_reopens_fall(tmp_path, layout, name, created_apart):
    txs = SEQUENCES[name]
    for i, where in enumerate(placements(layout, txs)):
        run_sequence(layout_path(tmp_path, layout, f"db{i}"), layout, txs, created_apart, **where)


def test_a_hidden_value_does_not_come_back(tmp_path, layout):
    """The value set under a key while it holds a vector reads as nothing once the vector is
    deleted, in the log, after a fold and after a reopen; a value set after the deletion stays."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin()
    n = d.create_node()
    d.set_node_vector(n, 1, [1.0, 0.0, 0.0])
    d.set_node_prop(n, 1, pv(5))
    d.set_node_prop(n, 2, pv(6))
    d.commit()
    assert plain(d.get_node_prop(n, 1)) == ("vector", [1.0, 0.0, 0.0])
    d.begin()
    d.delete_node_vector(n, 1)
    d.delete_node_vector(n, 2)  # no vector there: the key's value stays
    d.commit()
    for state, d in each_state(d, path, layout):
        assert d.get_node_prop(n, 1) is None, state
        assert [(p.key_id, plain(p.value)) for p in d.get_node_props(n)] == [(2, ("int", 6))], state
    d.close()


@pytest.mark.parametrize("loaded_by", ["fold", "open"])
@pytest.mark.parametrize("between", ["commit", "fold", "nothing"])
def test_a_vector_set_back_to_the_floats_a_fold_wrote_takes_them(tmp_path, layout, between, loaded_by):
    """A fold writes a node's vector into the snapshot as its stored floats, and the load (the
    fold's, or the next open's) keeps them as given. Normalising [1, 2]'s stored floats again moves
    them by a rounding step, so the vector set back to them is stored as other floats: once another
    vector hid them, the key reads that vector's stored form, never the floats as given (they load
    as themselves only), whether a fold came between the two sets or not (or they were set in one
    transaction), in the log, after a fold and after a reopen."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin()
    n = d.create_node()
    d.set_node_vector(n, 1, [1.0, 2.0])
    d.commit()
    fold(d)
    if loaded_by == "open":
        d.close()
        d = open_at(path, layout)
    written = d.get_node_vector(n, 1)
    assert plain(d.get_node_prop(n, 1)) == ("vector", written)
    d.begin()
    d.set_node_vector(n, 1, [2.0, 1.0])
    if between != "nothing":
        d.commit()
        if between == "fold":
            fold(d)
        d.begin()
    d.set_node_vector(n, 1, written)
    d.commit()
    taken = d.get_node_vector(n, 1)
    assert taken != written, "the premise: normalising the written floats moves them"
    for state, d in each_state(d, path, layout):
        assert d.get_node_vector(n, 1) == taken, state
        assert plain(d.get_node_prop(n, 1)) == ("vector", taken), state
    d.close()


@pytest.mark.parametrize("zero", [0.0, -0.0], ids=["0 then -0", "-0 then 0"])
@pytest.mark.parametrize("loaded_by", ["fold", "open"])
def test_a_vector_set_back_over_the_other_zero_reads_its_own_zero(tmp_path, layout, loaded_by, zero):
    """The floats a fold wrote for [0, 2] are [0, 1]; [-0, 3] normalises to [-0, 1], which equals
    them but for the sign of the zero (and the other way round). Set back over them once [1, 2] hid
    them, the key reads the new vector to the bit, as the vector itself does, in the log, after a
    fold and after a reopen."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin()
    n = d.create_node()
    d.set_node_vector(n, 1, [zero, 2.0])
    d.commit()
    fold(d)
    if loaded_by == "open":
        d.close()
        d = open_at(path, layout)
    for v in ([1.0, 2.0], [-zero, 3.0]):
        d.begin()
        d.set_node_vector(n, 1, v)
        d.commit()
    for state, d in each_state(d, path, layout):
        kind, value = plain(d.get_node_prop(n, 1))
        signs = [math.copysign(1.0, x) for x in value]
        assert kind == "vector" and signs == [math.copysign(1.0, -zero), 1.0], state
        assert [math.copysign(1.0, x) for x in d.get_node_vector(n, 1)] == signs, state
    d.close()


# ---------------------------------------------------------------- random runs

VECTORS = [X, Y, Z, [-1.0, 0.0, 0.0]]
VALUES = [5, "s", [0.0, 4.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, -2.0]]


def random_run(path, layout, seed):
    rng = random.Random(seed)
    run = Run(path, layout)
    try:
        for t in range(10):
            run.begin()
            live = [n for n in run.ids if n in run.model.live]
            created = [run.create() for _ in range(rng.randrange(0 if live else 1, 3))]
            nodes = live + created
            for _ in range(rng.randrange(1, 7)):
                if not nodes:
                    break
                n, k, r = rng.choice(nodes), rng.choice(KEYS), rng.random()
                if r < 0.3:
                    op = ("set_vector", n, k, rng.choice(VECTORS))
                elif r < 0.55:
                    op = ("delete_vector", n, k)
                elif r < 0.85:
                    op = ("set_prop", n, k, rng.choice(VALUES))
                elif r < 0.95:
                    op = ("delete_prop", n, k)
                else:
                    op = ("delete_node", n)
                    nodes.remove(n)  # nothing more is written to it
                run.write(op)
                if FOLDS_BESIDE_A_TRANSACTION[layout] and rng.random() < 0.1:
                    run.fold(f"seed {seed} inside {t}")
            if rng.random() < 0.15:
                run.rollback(f"seed {seed} rollback {t}")
            else:
                run.commit(f"seed {seed} commit {t}")
            r = rng.random()
            if r < 0.3:
                run.fold(f"seed {seed} fold after {t}")
            elif r < 0.45:
                run.reopen(f"seed {seed} reopen after {t}")
        run.fold(f"seed {seed} final fold")
        run.reopen(f"seed {seed} final reopen")
    finally:
        run.close()


@pytest.mark.parametrize("seed", range(12))
def test_random_writes_under_vector_keys_follow_the_model(tmp_path, layout, seed):
    random_run(layout_path(tmp_path, layout), layout, seed)


@pytest.mark.parametrize("created_apart", [False, True], ids=["created-with", "created-before"])
@pytest.mark.parametrize("value, left", [([0.0, 4.0, 0.0], None), (5, ("int", 5))], ids=["vector-value", "int"])
def test_a_vector_deleted_after_its_node_reads_alike_on_every_layout(tmp_path, layout, created_apart, value, left):
    """What a transaction writes to a node after deleting it reads under the id until a fold. A
    vector deletion then takes the value written since when it is a vector, as on a live node, and
    leaves any other: on every layout, in the log and after a reopen."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    if created_apart:
        d.begin()
        n = d.create_node()
        d.set_node_vector(n, 1, X)
        d.commit()
        d.begin()
    else:
        d.begin()
        n = d.create_node()
    d.delete_node(n)
    d.set_node_prop(n, 1, pv(value))
    d.delete_node_vector(n, 1)
    d.commit()
    for state in ("log", "reopen", "fold"):
        if state == "reopen":
            d.close()
            d = open_at(path, layout)
        elif state == "fold":
            fold(d)
            left = None  # the fold keeps only nodes
        assert plain(d.get_node_prop(n, 1)) == left, state
    d.close()


# ---------------------------------------------------------------- stored forms

def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(values):
    """Floats as their f32 bits, so that -0 and 0 differ and equal floats compare equal."""
    return None if values is None else struct.pack(f"<{len(values)}f", *values)


def prop_bits(prop):
    value = plain(prop)
    if value is None or value[0] != "vector":
        return value
    return ("vector", bits(value[1]))


# Inputs by key, each key one length: near unit length, one element long, with zeros of both
# signs. [X1] normalises to [-1.0] and [Y1] to [-0.99999994], whose normalised form is [-1.0] in
# turn; the three-element I3 likewise stores floats that normalise again to other ones. The stored
# form of every input is added to the inputs too (a vector set back to the floats a fold wrote).
X1, Y1 = f32(-0.0015804474242031574), f32(-0.1747721)
I3 = [f32(-0.5041825771331787), f32(0.39819490909576416), f32(-0.28587737679481506)]
FORM_INPUTS = {
    1: [[X1], [Y1], [f32(-0.99999994)], [f32(0.99999994)], [2.0], [-1.0]],
    2: [[0.0, 2.0], [-0.0, 3.0], [0.0, 1.0], [-0.0, 1.0], [1.0, 2.0], [f32(0.6), f32(0.8)], [-0.0, -0.5]],
    3: [I3, [0.0, 2.0, -0.0], [-0.0, 3.0, 0.0], [f32(0.6), -0.0, f32(0.8)], [1.0, 1.0, 1.0]],
}


def stored_forms(path, layout, inputs):
    """The vector each input is stored as, set on a node of its own in a database of its own."""
    d = open_at(path, layout)
    try:
        d.begin()
        made = [(k, v, d.create_node()) for k, vs in inputs.items() for v in vs]
        for k, v, n in made:
            d.set_node_vector(n, k, v)
        d.commit()
        return {(k, bits(v)): d.get_node_vector(n, k) for k, v, n in made}
    finally:
        d.close()


def stored_form_run(tmp_path, layout, seed):
    """Random vector sets, vector values, deletions, folds and reopens over a few nodes, read
    after each step: a vector set reads, through get_node_vector, get_node_prop and
    get_node_props, as the input's stored form whatever the slot held before (the value a
    set_node_prop wrote under the key excepted, which may read as given), and a reopen changes no
    read, nor does a fold but for the vector a vector value becomes."""
    inputs = {k: [list(v) for v in vs] for k, vs in FORM_INPUTS.items()}
    forms = stored_forms(layout_path(tmp_path, layout, "forms"), layout, inputs)
    for k in inputs:
        inputs[k] += [forms[(k, bits(v))] for v in FORM_INPUTS[k]]
    forms.update(stored_forms(layout_path(tmp_path, layout, "forms-again"), layout, inputs))
    rng = random.Random(seed)
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin()
    nodes = [d.create_node() for _ in range(3)]
    d.commit()
    vector = {}  # (n, k) -> the stored floats the slot's vector must read as (bits), or None
    values = {}  # (n, k) -> the last vector value set_node_prop wrote there (bits)

    def reads():
        out = {}
        for n in nodes:
            props = {p.key_id: prop_bits(p.value) for p in d.get_node_props(n)}
            for k in inputs:
                v = d.get_node_vector(n, k)
                prop = prop_bits(d.get_node_prop(n, k))
                assert props.get(k) == prop and d.has_node_vector(n, k) == (v is not None), (seed, n, k)
                out[(n, k)] = (bits(v), prop)
        return out

    def check(where):
        got = reads()
        for slot, (v, prop) in got.items():
            assert v == vector.get(slot), (seed, where, slot)
            if v is not None:
                assert prop in (("vector", v), ("vector", values.get(slot))), (seed, where, slot)
        return got

    try:
        before = check("start")
        for t in range(12):
            d.begin()
            for _ in range(rng.randrange(1, 4)):
                n, k, r = rng.choice(nodes), rng.choice(list(inputs)), rng.random()
                slot = (n, k)
                if r < 0.55:
                    v = rng.choice(inputs[k])
                    d.set_node_vector(n, k, v)
                    vector[slot] = bits(forms[(k, bits(v))])
                elif r < 0.75:
                    v = rng.choice(inputs[k])
                    d.set_node_prop(n, k, pv(v))
                    values[slot] = bits(v)
                elif r < 0.85:
                    d.set_node_prop(n, k, pv(5))
                    values.pop(slot, None)
                else:
                    d.delete_node_vector(n, k)
                    vector.pop(slot, None)
                    values.pop(slot, None)  # gone with the vector, or not there to be read as given
            d.commit()
            before = check(f"commit {t}")
            r = rng.random()
            if r < 0.6:
                if r < 0.4:
                    fold(d)
                else:
                    d.close()
                    d = open_at(path, layout)
                after = reads()
                for slot, (v, prop) in after.items():
                    if r < 0.4 and before[slot][0] is None and prop is not None and prop[0] == "vector":
                        vector[slot] = v  # a vector value became the node's vector
                        assert before[slot] == (None, prop) and v is not None, (seed, t, slot)
                    else:
                        assert (v, prop) == before[slot], (seed, t, r < 0.4, slot)
                before = check(f"after {t}")
    finally:
        d.close()


@pytest.mark.parametrize("seed", range(10))
def test_a_vector_reads_as_its_input_stored_wherever_folds_fall(tmp_path, layout, seed):
    stored_form_run(tmp_path, layout, seed)


@pytest.mark.parametrize("loaded_by", ["fold", "open"])
@pytest.mark.parametrize("first, then", [([Y1], [X1]), ([1.0, 2.0], None), ([0.0, 2.0], [-0.0, 3.0])],
                         ids=["one-element", "set-back-to-the-written-floats", "other-zero"])
def test_a_vector_set_over_a_folded_one_reads_its_stored_form(tmp_path, layout, loaded_by, first, then):
    """[Y1] is stored as [-0.99999994], which normalises to [-1.0], [X1]'s stored form; the floats a
    fold wrote for [1, 2], set back as they are, normalise to others; [-0, 3] is stored as [0, 1]
    is but for the sign of its zero. Set straight over the folded vector, the new vector is what
    both reads give, to the bit, and no fold or reopen after it changes that."""
    forms_path = layout_path(tmp_path, layout, "forms")
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    d.begin()
    n = d.create_node()
    d.set_node_vector(n, 1, first)
    d.commit()
    fold(d)
    if loaded_by == "open":
        d.close()
        d = open_at(path, layout)
    then = then or d.get_node_vector(n, 1)
    expected = bits(stored_forms(forms_path, layout, {1: [then]})[(1, bits(then))])
    d.begin()
    d.set_node_vector(n, 1, then)
    d.commit()
    for state, d in each_state(d, path, layout):
        assert bits(d.get_node_vector(n, 1)) == expected, state
        assert prop_bits(d.get_node_prop(n, 1)) == ("vector", expected), state
    for state, d in each_state(d, path, layout):
        assert bits(d.get_node_vector(n, 1)) == expected, state
    d.close()
