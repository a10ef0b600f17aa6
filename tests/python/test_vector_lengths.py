"""One length per property key, on every layout (single file; directory; directory with MVCC),
checked against a small model after every call, commit, fold and reopen.

A snapshot cannot tell a node's vector from a vector value set as its property, so the rule the
model keeps is: under one key the node vectors and the vector values of live nodes (hidden ones,
invalid ones and the writer's own pending ones included) share one length. A write that would put
another length there (a vector, a vector value on a live node, a node an import or
`batch_create_nodes` brings) is refused with "Vector dimension mismatch: expected N, got M" and
changes nothing; once none is left (deleted, their nodes deleted, values replaced) the key takes
any length at once. Around it the model keeps the rules of test_vector_keys (what a key reads, what
a deletion takes, what a fold writes), applied in call order at commit: a directory transaction's
writes mean what they mean against the state its commit applies to, an optimise beside it
included. No fold may drop a vector (no "Vector dimension mismatch" warning ever)."""

import json
import random

import pytest
from db_helpers import (  # noqa: F401
    BATCH_OWN_TRANSACTION, FOLDS_BESIDE_A_TRANSACTION, batch, fold, layout, layout_path, open_at, plain, pv)
from test_vector_keys import KEYS, Model, Run, call, is_vector, normalised

IMPORTS_BESIDE_A_TRANSACTION = {"file": False, "dir": False, "mvcc": True}
MISMATCH = "Vector dimension mismatch: expected %d, got %d"
NAME = 3  # the key of the names of brought nodes


def valid(values):
    return len(values) > 0 and any(x != 0.0 for x in values)


class LengthModel(Model):
    """Model with the length rule; a vector value the vectors cannot take stays a property only."""

    @staticmethod
    def derives(p, v):
        return is_vector(p) and valid(p[1]) and normalised(p[1]) == v

    def lengths(self, k):
        """The lengths under `k`: the live nodes' vectors and vector values."""
        out = set()
        for n in self.live:
            if self.vector.get((n, k)) is not None:
                out.add(len(self.vector[(n, k)]))
            p = self.prop.get((n, k))
            if is_vector(p):
                out.add(len(p[1]))
        return out

    def refusal(self, op):
        """The length a write is held to, or None when it is taken."""
        kind, n = op[0], op[1]
        if kind == "set_vector" or (kind == "set_prop" and isinstance(op[3], list) and n in self.live):
            other = self.lengths(op[2]) - {len(op[3])}
            if other:
                assert len(other) == 1, other  # the rule keeps one length
                return other.pop()
        return None

    def fold(self):
        for n in self.live:
            for k in KEYS:
                p = self.prop.get((n, k))
                if self.vector.get((n, k)) is not None:
                    self.prop[(n, k)] = self.read(n, k)
                elif is_vector(p) and valid(p[1]):
                    self.vector[(n, k)] = normalised(p[1])

    def __init__(self):
        super().__init__()
        self.names = {}  # the names of brought nodes, under NAME

    def props(self, n):
        props = super().props(n)
        if n in self.names:
            props[NAME] = ("string", self.names[n])
        return props

    def copy(self):
        m = LengthModel()
        m.live, m.prop, m.vector, m.names = set(self.live), dict(self.prop), dict(self.vector), dict(self.names)
        return m


class LengthRun(Run):
    def __init__(self, path, layout, capfd):
        super().__init__(path, layout)
        self.model = LengthModel()
        self.capfd = capfd
        self.brought = 0
        # The names an import's document maps onto keys 1 and 2, and the key of the brought nodes'
        # names.
        assert [self.db.get_or_create_propkey(name) for name in ("k1", "k2", "name")] == list(KEYS) + [NAME]

    def view(self):
        """The committed model with this transaction's calls so far: what a write is held to."""
        m = self.model.copy()
        for op in self.pending:
            m.apply(op)
        return m

    def write(self, op, where):
        expected = self.view().refusal(op)
        if expected is None:
            call(self.db, op)
            self.pending.append(op)
            return
        prefix = "Failed to set vector: " if op[0] == "set_vector" else "Failed to set property: "
        with pytest.raises(RuntimeError) as e:
            call(self.db, op)
        assert str(e.value) == prefix + MISMATCH % (expected, len(op[3])), where
        assert self.db.has_transaction(), where

    def commit(self, where):
        final = self.view()
        if any(len(final.lengths(k)) > 1 for k in KEYS):
            # Another transaction (an import beside it) put another length under a key meanwhile.
            with pytest.raises(RuntimeError) as e:
                self.db.commit()
            assert "Vector dimension mismatch: expected" in str(e.value), where
            assert not self.db.has_transaction(), where
            self.check(where)
            return
        super().commit(where)

    def bring(self, how, values, where):
        """Nodes brought by an import or batch_create_nodes, each with a name (key NAME, which
        the model leaves out) and at most one vector value (key, value or None) after it. The
        first node that would put a second length under its key ends the bringing: an import
        rolls back its batch, a single file's batch is all or nothing, and a directory's batch
        keeps what it made before the refused value in the transaction it joins, which is
        committed here: the nodes before, and the refused one with its name."""
        m = self.model.copy()
        refused = None
        for i, (k, v) in enumerate(values):
            if v is None:
                continue
            other = m.lengths(k) - {len(v)}
            if other:
                refused = (i, other.pop(), len(v))
                break
            m.live.add(-1 - i)  # the node to come, holding its value
            m.prop[(-1 - i, k)] = ("vector", v)
        self.brought += 1
        keys = ["b%d-%d" % (self.brought, i) for i in range(len(values))]
        before = self.db.count_nodes()
        if how == "import":
            doc = {"version": 1, "exported_at": "0",
                   "schema": {"labels": {}, "etypes": {}, "prop_keys": {"1": "k1", "2": "k2", str(NAME): "name"}},
                   "nodes": [{"id": i + 1, "key": keys[i],
                              "props": dict([("name", {"type": "string", "value": keys[i]})] +
                                            ([] if v is None else [("k%d" % k, {"type": "vector", "value": v})]))}
                             for i, (k, v) in enumerate(values)],
                   "edges": [], "stats": {"node_count": len(values), "edge_count": 0}}
            path = self.path + ".import.json"
            with open(path, "w") as f:
                json.dump(doc, f)
            if refused:
                with pytest.raises(RuntimeError) as e:
                    self.db.import_from_json(path)
                assert str(e.value) == MISMATCH % refused[1:], where
                assert self.db.count_nodes() == before, where
                return []
            assert self.db.import_from_json(path).node_count == len(values), where
        else:
            nodes = [(keys[i], [(NAME, pv(keys[i]))] + ([] if v is None else [(k, pv(v))]))
                     for i, (k, v) in enumerate(values)]
            if refused:
                own = BATCH_OWN_TRANSACTION[self.layout]
                if not own:
                    self.db.begin()
                with pytest.raises(RuntimeError) as e:
                    self.db.batch_create_nodes(nodes)
                assert str(e.value).endswith(MISMATCH % refused[1:]), where
                kept = 0 if own else refused[0] + 1
                if not own:
                    self.db.commit()
                assert self.db.count_nodes() == before + kept, where
                assert (self.db.get_node_by_key(keys[refused[0]]) is None) == own, where
                # The refused node keeps its name, without the value.
                values = values[:kept][:refused[0]] + [(values[refused[0]][0], None)] * (kept > refused[0])
                if not values:
                    return []
            else:
                batch(self.db, nodes)
        ids = [self.db.get_node_by_key(key) for key in keys[:len(values)]]
        assert None not in ids, where
        for n, key, (k, v) in zip(ids, keys, values):
            assert plain(self.db.get_node_prop(n, NAME)) == ("string", key), where
            self.ids.append(n)
            self.model.live.add(n)
            self.model.names[n] = key
            if v is not None:
                self.model.prop[(n, k)] = ("vector", v)
        self.check(where)
        return ids

    def fold(self, where):
        super().fold(where)
        assert "Vector dimension mismatch" not in self.capfd.readouterr().err, where

    def reopen(self, where):
        super().reopen(where)
        assert "Vector dimension mismatch" not in self.capfd.readouterr().err, where


def vec(rng, length):
    """A vector along one axis, so that normalising it is exact in floats of any width."""
    v = [0.0] * length
    v[rng.randrange(length)] = float(rng.choice((-2, -1, 1, 2, 3)))
    return v


def value(rng, empty):
    r = rng.random()
    if r < 0.2:
        return rng.choice((5, "s"))
    if r < 0.3:
        return [0.0] * rng.choice((2, 3))  # a value no store takes still holds its key to its length
    if r < 0.3 + empty:
        return []  # and so does an empty one, to length 0, through every fold and reopen
    return vec(rng, rng.choice((2, 3)))


def random_run(path, layout, seed, capfd):
    rng = random.Random(seed)
    # Every third run writes many empty values and few vectors: a key holding an empty value
    # refuses every other length, so such a run often folds a state whose only vector values are
    # empty (which a snapshot holds without any vector data).
    empty, vectors = (0.5, 0.1) if seed % 3 == 0 else (0.05, 0.3)
    run = LengthRun(path, layout, capfd)
    try:
        for t in range(14):
            run.begin()
            live = [n for n in run.ids if n in run.model.live]
            created = [run.create() for _ in range(rng.randrange(0 if live else 1, 3))]
            nodes = live + created
            for w in range(rng.randrange(1, 8)):
                if not nodes:
                    break
                n, k, r = rng.choice(nodes), rng.choice(KEYS), rng.random()
                if r < vectors:
                    op = ("set_vector", n, k, vec(rng, rng.choice((2, 3, 3))))
                elif r < 0.5:
                    op = ("delete_vector", n, k)
                elif r < 0.8:
                    op = ("set_prop", n, k, value(rng, empty))
                elif r < 0.93:
                    op = ("delete_prop", n, k)
                else:
                    op = ("delete_node", n)
                    nodes.remove(n)  # nothing more is written to it
                run.write(op, f"seed {seed} tx {t} write {w} {op}")
                if FOLDS_BESIDE_A_TRANSACTION[layout] and rng.random() < 0.15:
                    run.fold(f"seed {seed} inside {t}")
                if IMPORTS_BESIDE_A_TRANSACTION[layout] and rng.random() < 0.05:
                    run.bring("import", [(rng.choice(KEYS), vec(rng, rng.choice((2, 3))))],
                              f"seed {seed} import inside {t}")
            if rng.random() < 0.15:
                run.rollback(f"seed {seed} rollback {t}")
            else:
                run.commit(f"seed {seed} commit {t}")
            r = rng.random()
            if r < 0.25:
                run.fold(f"seed {seed} fold after {t}")
            elif r < 0.4:
                run.reopen(f"seed {seed} reopen after {t}")
            elif r < 0.55:
                values = [(rng.choice(KEYS), rng.choice((None, vec(rng, rng.choice((2, 3))), vec(rng, 2), [])))
                          for _ in range(rng.randrange(1, 4))]
                run.bring(rng.choice(("import", "batch")), values, f"seed {seed} brought after {t}")
        run.fold(f"seed {seed} final fold")
        run.reopen(f"seed {seed} final reopen")
    finally:
        run.close()


@pytest.mark.parametrize("seed", range(24))
def test_random_writes_of_several_lengths_follow_the_model(tmp_path, layout, seed, capfd):
    random_run(layout_path(tmp_path, layout), layout, seed, capfd)


# ---------------------------------------------------------------- fixed sequences

def lo_hi(path, layout):
    db = open_at(path, layout)
    db.begin()
    lo, hi = db.create_node(), db.create_node()
    db.commit()
    return db, lo, hi


def states(db, path, layout):
    """The log, a fold, a cold reopen of the folded files."""
    yield "log", db
    fold(db)
    yield "fold", db
    db.close()
    db = open_at(path, layout)
    yield "reopen", db
    db.close()


@pytest.mark.parametrize("first", ["vector-on-hi", "value-on-lo"])
def test_a_second_length_is_refused_in_either_order_and_no_fold_drops_a_vector(tmp_path, layout, first, capfd):
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    writes = [("set_vector", hi, 1, [3.0, 4.0]), ("set_prop", lo, 1, [1.0, 2.0, 3.0])]
    if first == "value-on-lo":
        writes.reverse()
    db.begin()
    call(db, writes[0])
    db.commit()
    db.begin()
    with pytest.raises(RuntimeError) as e:
        call(db, writes[1])
    want = (2, 3) if first == "vector-on-hi" else (3, 2)
    assert str(e.value).endswith(MISMATCH % want)
    db.commit()
    for state, db in states(db, path, layout):
        if first == "vector-on-hi":
            assert db.get_node_vector(hi, 1) == [pytest.approx(0.6), pytest.approx(0.8)], state
            assert db.get_node_prop(lo, 1) is None, state
        else:
            assert db.get_node_vector(hi, 1) is None, state
            assert plain(db.get_node_prop(lo, 1)) == ("vector", [1.0, 2.0, 3.0]), state
    assert "Vector dimension mismatch" not in capfd.readouterr().err


@pytest.mark.parametrize("how", ["vectors deleted", "node deleted", "value replaced"])
def test_a_key_left_without_vectors_takes_any_length_in_every_state(tmp_path, layout, how):
    for where in ("log", "fold", "reopen"):
        path = layout_path(tmp_path, layout, where)
        db, lo, hi = lo_hi(path, layout)
        db.begin()
        db.set_node_vector(hi, 1, [3.0, 4.0])
        db.set_node_prop(lo, 1, pv([1.0, 1.0]))
        db.commit()
        db.begin()
        if how == "vectors deleted":
            db.delete_node_vector(hi, 1)
            db.delete_node_vector(lo, 1)  # takes the value, which the key reads
        elif how == "node deleted":
            db.delete_node(hi)
            db.delete_node(lo)
        else:
            db.delete_node_vector(hi, 1)
            db.set_node_prop(lo, 1, pv(5))
        db.commit()
        if where == "fold":
            fold(db)
        elif where == "reopen":
            db.close()
            db = open_at(path, layout)
        db.begin()
        n = db.create_node()
        db.set_node_vector(n, 1, [1.0, 0.0, 0.0])  # taken at once
        with pytest.raises(RuntimeError) as e:
            db.set_node_prop(n, 1, pv([1.0, 2.0]))
        assert str(e.value) == "Failed to set property: " + MISMATCH % (3, 2)
        db.commit()
        fold(db)
        assert db.get_node_vector(n, 1) == [1.0, 0.0, 0.0], (how, where)
        db.close()


# An entry after a node "a", its properties (key, value) in order, and what it leaves: the refused
# property's (expected, got), or None where every property is taken, and the properties its node
# holds on a directory after the refusal (key 1 holds [1, 0] on another node).
BATCH_ENTRIES = {
    "another length than the key's": ([(NAME, "X"), (1, [1.0, 2.0, 3.0]), (2, 5)], (2, 3), {NAME: ("string", "X")}),
    "two lengths under one key": ([(NAME, "X"), (2, [1.0, 2.0]), (2, [1.0, 2.0, 3.0])], (2, 3),
                                  {NAME: ("string", "X"), 2: ("vector", [1.0, 2.0])}),
    "a length its own value gave up": ([(2, [1.0, 2.0]), (2, 5), (2, [1.0, 2.0, 3.0])], None,
                                       {2: ("vector", [1.0, 2.0, 3.0])}),
}


@pytest.mark.parametrize("entry", list(BATCH_ENTRIES))
def test_a_refused_batch_property_ends_the_batch_after_its_node(tmp_path, layout, entry):
    """batch_create_nodes makes each entry as create_node and then set_node_prop for each property
    would, one after the other: the first property refused ends the batch, with "Failed to set
    property: " and the refusal on a directory, where the entries before it, the refused entry's
    node and its properties before the refused one stay in the transaction it joins (a commit
    makes them); a single file's batch, a transaction of its own, is taken back whole and raises
    the refusal alone, the ids it drew not handed out again."""
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    db.begin()
    db.set_node_vector(hi, 1, [1.0, 0.0])
    db.commit()
    props, refused, left = BATCH_ENTRIES[entry]
    own = BATCH_OWN_TRANSACTION[layout]
    if not own:
        db.begin()
    nodes = [("a", [(NAME, pv("A"))]), ("x", [(k, pv(v)) for k, v in props]), ("z", [])]
    if refused is None:
        db.batch_create_nodes(nodes)
    else:
        with pytest.raises(RuntimeError) as e:
            db.batch_create_nodes(nodes)
        assert str(e.value) == ("" if own else "Failed to set property: ") + MISMATCH % refused
    if not own:
        db.commit()
    taken = refused is None or not own
    if own and not taken:
        db.begin()
        assert db.create_node() == hi + 3, "the batch drew the ids of a and x"
        db.rollback()
    for state, db in states(db, path, layout):
        assert db.count_nodes() == 2 + (3 if refused is None else 2 if taken else 0), state
        assert (db.get_node_by_key("z") is None) == (refused is not None), state
        x = db.get_node_by_key("x")
        assert (x is None) == (not taken), state
        if x is not None:
            assert {p.key_id: plain(p.value) for p in db.get_node_props(x)} == left, state
            assert plain(db.get_node_prop(db.get_node_by_key("a"), NAME)) == ("string", "A"), state


@pytest.mark.parametrize("owner", ["node", "edge"])
def test_an_empty_vector_value_survives_every_fold_and_reopen(tmp_path, layout, owner):
    """An empty vector value, the only vector data of the snapshot a fold writes, reads back in
    every state; on a node it holds its key to length 0 throughout."""
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    etype = db.get_or_create_etype("E")
    db.begin()
    if owner == "node":
        db.set_node_prop(lo, 1, pv([]))
    else:
        db.add_edge(lo, etype, hi)
        db.set_edge_prop(lo, etype, hi, 1, pv([]))
    db.commit()
    for state, db in states(db, path, layout):
        if owner == "node":
            assert plain(db.get_node_prop(lo, 1)) == ("vector", []), state
            assert db.get_node_vector(lo, 1) is None, state
            db.begin()
            with pytest.raises(RuntimeError) as e:
                db.set_node_vector(hi, 1, [1.0, 0.0])
            assert str(e.value) == "Failed to set vector: " + MISMATCH % (0, 2), state
            db.rollback()
        else:
            assert plain(db.get_edge_prop(lo, etype, hi, 1)) == ("vector", []), state
            assert {p.key_id: plain(p.value) for p in db.get_edge_props(lo, etype, hi)} == {1: ("vector", [])}, state


@pytest.mark.parametrize("deleted", ["a node the fold wrote", "a node in the log"])
def test_a_vector_set_under_a_deleted_id_counts_until_a_fold_drops_it(tmp_path, layout, deleted):
    """A vector set after its node's deletion holds its key's length until the next fold drops it,
    also where no read shows it (under the id of a node the last fold wrote)."""
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    if deleted == "a node the fold wrote":
        fold(db)
    db.begin()
    db.delete_node(lo)
    db.set_node_vector(lo, 1, [0.0, 2.0, 0.0])
    db.commit()
    shown = deleted == "a node in the log"
    assert (db.get_node_vector(lo, 1) is not None, db.has_node_vector(lo, 1)) == (shown, shown)
    db.begin()
    with pytest.raises(RuntimeError) as e:
        db.set_node_vector(hi, 1, [1.0, 0.0])
    assert str(e.value) == "Failed to set vector: " + MISMATCH % (3, 2)
    db.rollback()
    fold(db)
    assert (db.get_node_vector(lo, 1), db.has_node_vector(lo, 1)) == (None, False)
    db.begin()
    db.set_node_vector(hi, 1, [1.0, 0.0])
    db.commit()
    db.close()
    db = open_at(path, layout)
    assert db.get_node_vector(hi, 1) == [1.0, 0.0]
    assert (db.get_node_vector(lo, 1), db.has_node_vector(lo, 1)) == (None, False)
    db.close()


def test_a_directory_deletion_is_decided_against_the_state_its_commit_applies_to(tmp_path, layout):
    """A value becomes a vector in an optimise beside the open transaction: the deletion of the
    vector takes the int the transaction set before it, which the vector hides at commit."""
    if not FOLDS_BESIDE_A_TRANSACTION[layout]:
        pytest.skip("only a directory folds beside an open transaction")
    path = layout_path(tmp_path, layout)
    db, n, _ = lo_hi(path, layout)
    db.begin()
    db.set_node_prop(n, 1, pv([3.0, 4.0]))
    db.commit()
    db.begin()
    db.set_node_prop(n, 1, pv(7))
    db.delete_node_vector(n, 1)
    db.optimize()
    db.commit()
    for state, db in states(db, path, layout):
        assert db.get_node_prop(n, 1) is None, state
        assert db.get_node_vector(n, 1) is None, state


def test_a_directory_vector_set_settles_a_hidden_value_against_its_commits_state(tmp_path, layout):
    """A value set before a vector reads as given under it when nothing hides it, and takes the
    vector's stored form when a vector hid it: which one is decided at commit, here after an
    optimise beside the transaction made the committed value a vector."""
    if not FOLDS_BESIDE_A_TRANSACTION[layout]:
        pytest.skip("only a directory folds beside an open transaction")
    path = layout_path(tmp_path, layout)
    db, n, _ = lo_hi(path, layout)
    db.begin()
    db.set_node_prop(n, 1, pv([0.0, 4.0]))
    db.commit()
    db.begin()
    db.set_node_prop(n, 1, pv([3.0, 4.0]))  # hidden at commit by the vector [0, 1] the optimise makes
    db.set_node_vector(n, 1, [6.0, 8.0])  # which [3, 4] derives: the value takes its stored form
    db.optimize()
    db.commit()
    for state, db in states(db, path, layout):
        assert plain(db.get_node_prop(n, 1)) == ("vector", [pytest.approx(0.6), pytest.approx(0.8)]), state


@pytest.mark.parametrize("beside", ["import", "optimize"])
def test_a_directory_commit_is_refused_when_another_length_came_meanwhile(tmp_path, layout, beside):
    """Beside the open transaction, an import with MVCC commits a value of another length, or an
    optimise makes a committed value, which the transaction's int now only hides, a vector of
    another length than a value the transaction set: the commit fails whole, ending the
    transaction, and nothing of it stays."""
    if beside == "import" and not IMPORTS_BESIDE_A_TRANSACTION[layout]:
        pytest.skip("only MVCC imports beside an open transaction")
    if beside == "optimize" and not FOLDS_BESIDE_A_TRANSACTION[layout]:
        pytest.skip("only a directory folds beside an open transaction")
    path = layout_path(tmp_path, layout)
    db, n, m = lo_hi(path, layout)
    db.get_or_create_propkey("k1")
    if beside == "optimize":
        db.begin()
        db.set_node_prop(n, 1, pv([1.0]))
        db.commit()
        db.begin()
        db.set_node_prop(m, NAME, pv("kept?"))
        db.set_node_prop(n, 1, pv(7))  # nothing else under the key: it takes any length
        db.set_node_prop(m, 1, pv([1.0, 2.0, 3.0]))
        db.optimize()  # n's value [1.0] becomes its vector, which hides the 7
        want = (1, 3)
    else:
        db.begin()
        db.set_node_prop(m, NAME, pv("kept?"))
        db.set_node_vector(n, 1, [1.0, 0.0, 0.0])
        doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {}, "prop_keys": {"1": "k1"}},
               "nodes": [{"id": 1, "props": {"k1": {"type": "vector", "value": [1.0, 2.0]}}}], "edges": [],
               "stats": {"node_count": 1, "edge_count": 0}}
        with open(str(tmp_path / "doc.json"), "w") as f:
            json.dump(doc, f)
        assert db.import_from_json(str(tmp_path / "doc.json")).node_count == 1
        want = (2, 3)
    with pytest.raises(RuntimeError) as e:
        db.commit()
    assert str(e.value) == "Failed to commit: " + MISMATCH % want
    assert not db.has_transaction()
    for state, db in states(db, path, layout):
        assert db.get_node_prop(m, NAME) is None, state
        assert db.get_node_prop(m, 1) is None, state
        if beside == "optimize":
            assert plain(db.get_node_prop(n, 1)) == ("vector", [1.0]), state
            assert db.get_node_vector(n, 1) == [1.0], state
        else:
            assert db.get_node_vector(n, 1) is None, state


# ---------------------------------------------------------------- scripted runs against the model

V2, V2B, V3 = [1.0, 0.0], [0.0, -2.0], [0.0, 2.0, 0.0]


def w(kind, node, *rest, refused=False):
    """A write to node number `node` (of three made first) under key 1; `refused` is what the
    model must decide, so that each case keeps exercising what it names."""
    return (kind, node, 1) + rest, refused


# Steps: a list of writes is one transaction (committed); "fold" and "reopen" between them;
# "beside" folds inside the transaction it stands in, on a layout that can (else nothing).
SCRIPTS = {
    "mixed lengths across folds and reopens": [
        [w("set_vector", 0, V2)],
        [w("set_prop", 1, V3, refused=True), w("set_prop", 1, V2B)],
        "fold",
        [w("set_vector", 2, V3, refused=True), w("set_prop", 2, [], refused=True)],
        "reopen",
        [w("set_vector", 2, V2B), w("delete_vector", 0)],
        "fold",
        [w("set_prop", 0, V3, refused=True)],
        "reopen",
        # b's value became its vector at the fold: deleting it takes both, c's vector is left.
        [w("delete_vector", 1), w("set_vector", 0, V3, refused=True), w("delete_vector", 2),
         w("set_vector", 0, V3)],
        "fold", "reopen",
        [w("set_prop", 1, V2, refused=True), w("set_prop", 1, [0.0, 0.0, 0.0])],
        "fold", "reopen",
    ],
    "empty vector values": [
        [w("set_prop", 0, [])],
        [w("set_vector", 1, V2, refused=True), w("set_prop", 1, [])],
        "fold",
        [w("set_prop", 2, V3, refused=True), w("set_prop", 2, [])],
        "reopen",
        [w("set_prop", 0, 5), w("set_prop", 1, "s"), w("set_vector", 2, V2, refused=True)],
        "fold", "reopen",
        [w("delete_prop", 2), w("set_vector", 2, V2)],
        "fold", "reopen",
        [w("set_prop", 0, [], refused=True)],
    ],
    "delete then set another length": [
        [w("set_vector", 0, V2)],
        "fold",
        [w("delete_vector", 0), w("set_vector", 0, V3)],
        "reopen",
        [w("set_vector", 1, V2, refused=True)],
        "fold",
        # A value of the node's own length: deleting the value leaves the vector, which still
        # holds the key.
        [w("set_prop", 0, [0.0, 0.0, 5.0]), w("delete_prop", 0), w("set_prop", 0, V2, refused=True)],
        "reopen",
        [w("delete_vector", 0), "beside", w("set_vector", 0, V2), w("set_prop", 1, V2B)],
        "fold", "reopen",
        [w("delete_node", 0), w("delete_vector", 1), w("set_prop", 2, V3)],
        "fold", "reopen",
    ],
    # A run of values of one length, then every item of the key taken in the same transaction:
    # by a deletion, a value of another kind, a vector's deletion or the node's. The key then takes
    # another length, and holds the old one to it.
    "a run of values then the key emptied in one": [
        [w("set_prop", 0, V2), w("set_prop", 1, V2B), w("set_prop", 1, V2), w("delete_prop", 0),
         w("set_prop", 1, 5), w("set_prop", 2, V3), w("set_prop", 0, V2, refused=True), w("set_prop", 2, V3)],
        "fold",
        [w("delete_vector", 2), w("set_vector", 0, V2), w("set_prop", 1, V2B), w("set_prop", 1, V2B),
         w("delete_vector", 0), w("delete_prop", 1), w("set_prop", 1, V3), w("set_prop", 2, V2, refused=True)],
        "reopen",
        [w("set_prop", 0, V3), w("set_prop", 0, [0.0, 0.0, 1.0]), w("delete_node", 1), w("delete_node", 0),
         w("set_prop", 2, V2), w("set_prop", 2, V3, refused=True)],
        "fold", "reopen",
    ],
    "node deleted then another length in one": [
        [w("set_vector", 0, V2), w("set_prop", 1, V2B)],
        "fold",
        # b's value became its vector at the fold: the vector's deletion takes both.
        [w("delete_node", 0), w("delete_vector", 1), "beside", w("set_vector", 2, V3)],
        "reopen", "fold",
        [w("set_prop", 1, V2, refused=True)],
    ],
}


@pytest.mark.parametrize("script", list(SCRIPTS))
def test_scripted_lengths_follow_the_model(tmp_path, layout, script, capfd):
    """Cases the random runs reach rarely: lengths mixed under one key across folds and reopens,
    empty values, and a deletion followed by a set of another length in one transaction."""
    run = LengthRun(layout_path(tmp_path, layout), layout, capfd)
    try:
        run.begin()
        nodes = [run.create() for _ in range(3)]
        run.commit("made")
        for s, step in enumerate(SCRIPTS[script]):
            where = f"{script} step {s}"
            if step == "fold":
                run.fold(where)
            elif step == "reopen":
                run.reopen(where)
            else:
                run.begin()
                for i, entry in enumerate(step):
                    if entry == "beside":
                        if FOLDS_BESIDE_A_TRANSACTION[layout]:
                            run.fold(f"{where} beside")
                        continue
                    (kind, node, *rest), refused = entry
                    op = (kind, nodes[node], *rest)
                    assert (run.view().refusal(op) is not None) == refused, (where, i, op)
                    run.write(op, f"{where} write {i}")
                run.commit(where)
    finally:
        run.close()


@pytest.mark.parametrize("dead", ["deleted", "never made"])
def test_values_under_an_id_no_node_holds_hold_no_length(tmp_path, layout, dead):
    """A vector value written under an id no node holds is no item of its key: values of another
    length on live nodes around it keep to their own length alone, in the transaction and at its
    commit, and the value holds nothing to its length after a fold either."""
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    gone = hi + 100
    if dead == "deleted":
        db.begin()
        gone = db.create_node()
        db.commit()
        db.begin()
        db.delete_node(gone)
        db.commit()
    db.begin()
    db.set_node_prop(gone, 1, pv(V3))
    db.set_node_prop(lo, 1, pv(V2))
    db.set_node_prop(hi, 1, pv(V2B))
    db.set_node_prop(gone, 1, pv([3.0, 0.0, 1.0]))
    with pytest.raises(RuntimeError) as e:
        db.set_node_prop(hi, 1, pv(V3))
    assert str(e.value) == "Failed to set property: " + MISMATCH % (2, 3)
    db.set_node_prop(lo, 1, pv(V2B))
    db.commit()
    for state, db in states(db, path, layout):
        assert plain(db.get_node_prop(hi, 1)) == ("vector", V2B), state
        db.begin()
        with pytest.raises(RuntimeError) as e:
            db.set_node_prop(db.create_node(), 1, pv(V3))
        assert str(e.value) == "Failed to set property: " + MISMATCH % (2, 3), state
        db.rollback()


def test_a_directory_set_after_another_length_came_meanwhile_is_refused_at_once(tmp_path, layout):
    """A run of vector sets under one key asks the committed state for the key's length again once
    another transaction (an import beside it, with MVCC) changed it: the next set of the first
    length is refused at the call, and the transaction's earlier writes stay for its commit to
    refuse."""
    if not IMPORTS_BESIDE_A_TRANSACTION[layout]:
        pytest.skip("only MVCC imports beside an open transaction")
    path = layout_path(tmp_path, layout)
    db, lo, hi = lo_hi(path, layout)
    db.get_or_create_propkey("k1")
    db.begin()
    db.set_node_vector(lo, 1, [1.0, 0.0, 0.0])
    db.set_node_vector(hi, 1, [0.0, 1.0, 0.0])  # the key's length as the committed state had it
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {}, "prop_keys": {"1": "k1"}},
           "nodes": [{"id": 1, "props": {"k1": {"type": "vector", "value": [1.0, 2.0]}}}], "edges": [],
           "stats": {"node_count": 1, "edge_count": 0}}
    with open(str(tmp_path / "doc.json"), "w") as f:
        json.dump(doc, f)
    assert db.import_from_json(str(tmp_path / "doc.json")).node_count == 1
    with pytest.raises(RuntimeError) as e:
        db.set_node_vector(hi, 1, [0.0, 0.0, 1.0])
    assert str(e.value) == "Failed to set vector: " + MISMATCH % (2, 3)
    assert db.has_transaction()
    with pytest.raises(RuntimeError):
        db.commit()
    db.close()
