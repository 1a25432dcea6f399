"""Pickling and copying of Model, Genome and Alpha: what travels, what does not, and refused states."""

import copy
import pickle
import struct

import numpy as np
import pytest

import corvane

X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
Y = np.array([[0.0], [1.0], [1.0], [0.0]])

# Every way an object can be duplicated: each pickle protocol from 2, copy.copy and copy.deepcopy.
DUPLICATES = [pytest.param(lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)), id="pickle-%d" % p)
              for p in range(2, pickle.HIGHEST_PROTOCOL + 1)]
DUPLICATES += [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


def structure(model):
    return model.size, model.inputs, model.outputs, model.recurrent, model.get_nodes(), model.get_connections()


def compiled_model(recurrent=False):
    model = corvane.Model(2, 1, 6, recurrent, seed=3)
    model.compile(optimizer=corvane.optimizers.Alpha(mutation_rate=0.25), loss="mae", metrics=["mse", "mape"],
                  monitors=["size"])
    return model


def produced_genome(recurrent=False, size=10):
    """A genome as func_evolve hands it to a fitness function."""
    kept = []

    def score(genomes):
        kept.extend(genomes)
        return np.zeros(len(genomes))

    model = corvane.Model(2, 1, size, recurrent, seed=5)
    model.compile()
    model.func_evolve(score, pop_size=3, epochs=1, verbose=0, seed=1)
    return kept[0]


@pytest.mark.parametrize("duplicate", DUPLICATES)
@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
def test_a_duplicated_model_evaluates_and_evolves_like_the_original(duplicate, recurrent):
    model = compiled_model(recurrent)
    twin = duplicate(model)
    assert type(twin) is corvane.Model and twin is not model
    assert structure(twin) == structure(model)
    x = X[None] if recurrent else X
    y = Y[None] if recurrent else Y
    np.testing.assert_array_equal(twin.predict(x), model.predict(x))
    assert twin.evaluate(x, y) == model.evaluate(x, y)  # the loss and both metrics
    # The same seeded run from both: the same history (with the size monitor) and the same network.
    assert twin.evolve(x, y, pop_size=8, epochs=2, verbose=0, seed=9) == \
        model.evolve(x, y, pop_size=8, epochs=2, verbose=0, seed=9)
    assert structure(twin) == structure(model)


@pytest.mark.parametrize("duplicate", DUPLICATES)
def test_duplicates_are_independent(duplicate):
    model = compiled_model()
    twin = duplicate(model)
    before = structure(model)
    twin.evolve(X, Y, pop_size=8, epochs=2, verbose=0, seed=1)
    twin.compile(loss="mse")
    assert structure(model) == before
    assert len(model.evaluate(X, Y)) == 3


@pytest.mark.parametrize("duplicate", DUPLICATES)
def test_an_uncompiled_model_stays_uncompiled(duplicate):
    twin = duplicate(corvane.Model(3, 2, seed=1))
    with pytest.raises(RuntimeError, match="You must compile your model before evaluating"):
        twin.evaluate(np.zeros((1, 3)), np.zeros((1, 2)))


def test_a_model_compiled_without_loss_keeps_its_metrics_only():
    model = corvane.Model(2, 1, seed=1)
    model.compile(metrics=["mae"])
    twin = pickle.loads(pickle.dumps(model))
    assert twin.evaluate(X, Y) == model.evaluate(X, Y)
    with pytest.raises(RuntimeError):
        twin.evolve(X, Y, epochs=1, verbose=0)  # no loss, as for the original


def test_the_optimizer_and_its_rate_travel():
    model = compiled_model()
    state = pickle.loads(pickle.dumps(model)).__reduce__()[2]
    optimizer = state[3]
    assert type(optimizer) is corvane.optimizers.Alpha
    assert optimizer.__reduce__() == (corvane.optimizers.Alpha, (0.25,))
    assert state[4:7] == ("mae", ["mse", "mape"], ["size"])


@pytest.mark.parametrize("duplicate", DUPLICATES)
@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
def test_a_duplicated_genome_predicts_like_the_original(duplicate, recurrent):
    genome = produced_genome(recurrent)
    twin = duplicate(genome)
    assert type(twin) is corvane.Genome
    assert (twin.inputs, twin.outputs, twin.recurrent) == (genome.inputs, genome.outputs, genome.recurrent)
    x = X[None] if recurrent else X
    np.testing.assert_array_equal(twin.predict(x), genome.predict(x))


@pytest.mark.parametrize("make", [lambda: corvane.Genome(4, 3, True), lambda: corvane.Model.__new__(corvane.Model),
                                  lambda: corvane.Genome.__new__(corvane.Genome)],
                         ids=["genome-from-python", "uninitialised-model", "uninitialised-genome"])
def test_objects_without_a_network_keep_their_counts(make):
    original = make()
    twin = pickle.loads(pickle.dumps(original))
    assert (twin.inputs, twin.outputs, twin.recurrent) == (original.inputs, original.outputs, original.recurrent)
    with pytest.raises(ValueError):
        twin.predict(np.zeros((1, max(original.inputs, 1))))


def test_recurrent_state_is_not_carried():
    genome = produced_genome(recurrent=True)
    first = genome.predict(X[None])
    twin = pickle.loads(pickle.dumps(genome))
    # The original carries on from its state; the copy starts cleared, as a new sequence does.
    genome.predict(X[None])
    np.testing.assert_array_equal(twin.predict(X[None]), first)


class Tagged(corvane.Model):
    def __init__(self, tag):
        super().__init__(2, 1, seed=4)
        self.tag = tag


class TaggedAlpha(corvane.optimizers.Alpha):
    pass


def test_subclasses_keep_their_type_and_attributes():
    model = Tagged("blue")
    optimizer = TaggedAlpha(0.75)
    optimizer.note = [1, 2]
    model.compile(optimizer=optimizer, loss="mse")
    twin = pickle.loads(pickle.dumps(model))
    assert type(twin) is Tagged and twin.tag == "blue"
    assert structure(twin) == structure(model)
    twin_optimizer = twin.__reduce__()[2][3]
    assert type(twin_optimizer) is TaggedAlpha and twin_optimizer.note == [1, 2]
    assert twin_optimizer.__reduce__()[1] == (0.75,)


# Subclasses with __slots__, and with their own __getstate__/__setstate__ --------------------------
#
# Each base with what shows that its own state travelled beside the subclass's part.
BASES = [
    pytest.param(lambda cls: cls(2, 1, 4, seed=6), corvane.Model, lambda o: structure(o), id="Model"),
    pytest.param(lambda cls: cls(2, 1), corvane.Genome, lambda o: (o.inputs, o.outputs, o.recurrent), id="Genome"),
    pytest.param(lambda cls: cls(0.125), corvane.optimizers.Alpha, lambda o: o.__reduce__()[1], id="Alpha"),
    pytest.param(lambda cls: cls(mutations=7, perturb_size=0.25), corvane.optimizers.Genetic,
                 lambda o: (o.mutations, o.perturb_size), id="Genetic"),
]


def module_class(name, base, namespace):
    """A subclass made by a test, kept in this module so that pickle finds it by name."""
    cls = type(name, (base,), namespace)
    globals()[name] = cls
    return cls


@pytest.mark.parametrize("duplicate", DUPLICATES)
@pytest.mark.parametrize("make, base, seen", BASES)
def test_slot_values_of_a_subclass_travel(make, base, seen, duplicate):
    # A dict beside the slots, a private (mangled) slot, a slot left unset and one that refers
    # back to the object, as copyreg's default reduce carries them for a plain class.
    cls = module_class("Slotted" + base.__name__, base,
                       {"__slots__": ("kept", "__private", "unset", "itself", "__dict__")})
    original = make(cls)
    original.kept = [1, 2]
    setattr(original, "_%s__private" % cls.__name__, "private")
    original.itself = original
    original.note = "in the dict"
    twin = duplicate(original)
    assert type(twin) is cls and seen(twin) == seen(original)
    assert twin.kept == [1, 2] and getattr(twin, "_%s__private" % cls.__name__) == "private"
    assert twin.note == "in the dict" and not hasattr(twin, "unset")
    assert twin.itself is twin or duplicate is copy.copy  # a shallow copy shares what the original holds


class Lock:
    """Stands for a lock or a connection: it refuses to be pickled or copied."""

    def __reduce__(self):
        raise TypeError("cannot pickle 'Lock' object")


def keeps_out_the_lock(base):
    """A subclass that leaves its lock out of its state and makes a new one on the way back; its
    __setstate__ records what it got and whether the base's state was already in place."""

    def __getstate__(self):
        state = self.__dict__.copy()
        state.pop("lock", None)
        return state

    def __setstate__(self, state):
        self.got = (dict(state), self.base_seen())
        self.__dict__.update(state)
        self.lock = Lock()

    return module_class("Locked" + base.__name__, base, {"__getstate__": __getstate__, "__setstate__": __setstate__})


@pytest.mark.parametrize("duplicate", DUPLICATES)
@pytest.mark.parametrize("make, base, seen", BASES)
def test_a_subclass_state_decides_what_of_its_attributes_travels(make, base, seen, duplicate):
    cls = keeps_out_the_lock(base)
    cls.base_seen = seen
    original = make(cls)
    original.lock, original.count = Lock(), 3
    twin = duplicate(original)
    assert type(twin) is cls and seen(twin) == seen(original) and twin.count == 3
    assert isinstance(twin.lock, Lock) and twin.lock is not original.lock
    # The subclass's __setstate__ got what its __getstate__ gave, after the base's state.
    assert twin.got == ({"count": 3}, seen(original))


@pytest.mark.parametrize("make, base, seen", BASES)
def test_a_subclass_getstate_alone_or_setstate_alone_follows_the_default_protocol(make, base, seen):
    def only_the_count(self):
        return {"count": self.count}

    getting = make(module_class("Getting" + base.__name__, base, {"__getstate__": only_the_count}))
    getting.count, getting.lock = 4, Lock()
    twin = pickle.loads(pickle.dumps(getting))
    assert seen(twin) == seen(getting) and twin.__dict__ == {"count": 4}

    def keep(self, state):
        self.got = state

    setting = make(module_class("Setting" + base.__name__, base, {"__slots__": ("slot", "__dict__"), "__setstate__": keep}))
    setting.slot, setting.count = "s", 5
    twin = copy.deepcopy(setting)
    assert seen(twin) == seen(setting) and twin.got == ({"count": 5}, {"slot": "s"})


# Pickles made before subclasses' slots travelled: a compiled Model(2, 1, 3, seed=11) with
# Alpha(0.5), loss "mse" and metric "mae", and Tagged("blue"). A plain object and a subclass
# with a dict only still pickle to the same bytes.
KEPT_PICKLES = [
    ("80049590000000000000008c07636f7276616e65948c054d6f64656c949394298194284b0243300302010010bc50235e15d9bfe0"
     "97eccc9c91c73f085c957efe37dabf0001030344feb3d67a13eebf421a2dfe2912c5bf94888c12636f7276616e652e6f7074696d"
     "697a657273948c05416c706861949394473fe0000000000000859452948c036d7365945d948c036d616594615d944e7494622e"),
    ("8004956f000000000000008c0b746573745f7069636b6c65948c06546167676564949394298194284b024330030201008826ae88"
     "bb21c33f80aa1e96dfa501c091c9bf4ea595e03f02010303063d013f422ce7bf6ae27556d117d73f94894e8c00945d945d947d94"
     "8c03746167948c04626c756594737494622e"),
]


def test_plain_objects_and_dict_subclasses_pickle_as_before():
    model = corvane.Model(2, 1, 3, seed=11)
    model.compile(optimizer=corvane.optimizers.Alpha(0.5), loss="mse", metrics=["mae"])
    for made, kept in zip([model, Tagged("blue")], KEPT_PICKLES):
        assert pickle.dumps(made, protocol=4).hex() == kept
        loaded = pickle.loads(bytes.fromhex(kept))
        assert type(loaded) is type(made) and structure(loaded) == structure(made)
    assert pickle.loads(bytes.fromhex(KEPT_PICKLES[1])).tag == "blue"


@pytest.mark.parametrize("cls, state", [
    (int, ()), (corvane.optimizers.Alpha, (0.5,)), ("Model", ()),
], ids=["int", "alpha", "str"])
def test_rebuild_makes_only_the_types_with_a_base_state(cls, state):
    with pytest.raises(TypeError) as raised:
        corvane._core._rebuild(cls, state)
    assert str(raised.value).startswith("_rebuild makes Model, Genome and Genetic objects, not ")


def test_pickles_are_compact(tmp_path):
    # Fully connected starts: 44 connections for 10 nodes, 4,949 for 100.
    assert len(pickle.dumps(produced_genome(size=10))) <= 500
    for size in (10, 100):
        model = corvane.Model(2, 1, size, seed=2)
        model.compile(loss="mse", metrics=["mae"])
        path = tmp_path / "m.cv"
        model.save(str(path))
        file_size = len(path.read_bytes())
        assert len(pickle.dumps(model)) <= file_size + 200
        # Per connection a weight and a bit instead of a 16-byte record.
        assert len(model.__reduce__()[2][1]) < 0.6 * file_size


def cv_bytes(n, inputs, outputs, recurrent, biases, codes, records):
    data = struct.pack("<iiiB", n, inputs, outputs, recurrent)
    data += struct.pack("<%dd" % n, *biases) + struct.pack("<%di" % n, *codes)
    return data + b"".join(struct.pack("<iid", s, t, w) for s, t, w in records)


def loaded(tmp_path, *file):
    path = tmp_path / "n.cv"
    path.write_bytes(cv_bytes(*file))
    return corvane.load(str(path))


# Networks a model file can hold, each with the connection form and pair set its pickle takes
# (flag bits: 2 every pair a model file writes, not only the allowed ones; 4 a gap list).
ODD_BIASES = [0.1, -0.0, float("inf"), float("nan"), 5e-324, -1.5]
ODD_NETWORKS = [
    ("dense-feed-forward", lambda tmp: compiled_model(), 0),
    ("dense-recurrent", lambda tmp: compiled_model(recurrent=True), 0),
    ("sparse", lambda tmp: loaded(tmp, 60, 2, 1, 0, [0.5] * 60, [1] * 60,
                                  [(0, 59, 1.0), (1, 30, -2.0), (30, 59, 0.25)]), 4),
    ("into-an-input-node", lambda tmp: loaded(tmp, 4, 2, 1, 0, [0.0] * 4, [0] * 4,
                                              [(0, 1, 3.0), (0, 3, 1.0), (1, 2, 2.0), (2, 3, 1.0)]), 2),
    ("from-an-output-recurrent", lambda tmp: loaded(tmp, 3, 2, 1, 1, [0.0] * 3, [3] * 3,
                                                    [(0, 2, 1.0), (2, 2, 0.5), (2, 0, -1.0), (1, 1, 7.0)]), 2),
    ("odd-values", lambda tmp: loaded(tmp, 6, 2, 2, 0, ODD_BIASES, [0, 1, 2, 3, 1000, -1],
                                      [(0, 2, float("-inf")), (1, 3, float("nan")), (2, 4, -0.0), (3, 5, 1e308),
                                       (0, 5, 2.5)]), 0),
]


@pytest.mark.parametrize("make, flags", [c[1:] for c in ODD_NETWORKS], ids=[c[0] for c in ODD_NETWORKS])
def test_every_network_a_file_holds_survives_a_pickle_bit_for_bit(tmp_path, make, flags):
    model = make(tmp_path)
    state = model.__reduce__()[2]
    assert state[0] == 2 and state[1][3] & 6 == flags  # the counts take a byte each here
    twin = pickle.loads(pickle.dumps(model))
    first, second = tmp_path / "first.cv", tmp_path / "second.cv"
    model.save(str(first))
    twin.save(str(second))
    assert first.read_bytes() == second.read_bytes()


# Made by the corvane that carried the model file's bytes in its pickles (state version 1): a
# compiled Model(2, 1, 3, seed=11) with Alpha(mutation_rate=0.5), loss "mse" and metric "mae".
FILE_FORM_PICKLE = bytes.fromhex(
    "800495b1000000000000008c07636f7276616e65948c054d6f64656c949394298194284b0143510300000002000000"
    "010000000010bc50235e15d9bfe097eccc9c91c73f085c957efe37dabf0000000001000000030000000000000002000000"
    "44feb3d67a13eebf0100000002000000421a2dfe2912c5bf94888c12636f7276616e652e6f7074696d697a657273948c05"
    "416c706861949394473fe0000000000000859452948c036d7365945d948c036d616594615d944e7494622e")


def test_pickles_of_the_model_file_form_still_load(tmp_path):
    model = pickle.loads(FILE_FORM_PICKLE)
    assert model.get_connections() == [(0, 2, {"weight": -0.9398779099864858}),
                                       (1, 2, {"weight": -0.16461682234712965})]
    assert [node[1]["activation"] for node in model.get_nodes()] == ["sigmoid", "tanh", "linear"]
    assert model.predict(X)[:, 0].tolist() == [-0.4096676098028529, -0.5742844321499825, -1.3495455197893387,
                                               -1.5141623421364683]
    assert model.__reduce__()[2][3].__reduce__() == (corvane.optimizers.Alpha, (0.5,))
    assert len(model.evaluate(X, Y)) == 2  # compiled: the loss and its metric
    # A genome state of that form, from a model file.
    path = tmp_path / "m.cv"
    model.save(str(path))
    genome = corvane.Genome.__new__(corvane.Genome)
    genome.__setstate__((1, path.read_bytes(), None))
    np.testing.assert_array_equal(genome.predict(X), model.predict(X))


# Refused states -------------------------------------------------------------------------------


def model_state(**changes):
    names = ["version", "network", "compiled", "optimizer", "loss", "metrics", "monitors", "dict"]
    state = dict(zip(names, compiled_model().__reduce__()[2]))
    state.update(changes)
    return tuple(state[name] for name in names)


BAD_MODEL_STATES = [
    ("not-a-tuple", [1], "The pickled Model state is not a tuple of 8 items."),
    ("short", (1, b""), "The pickled Model state is not a tuple of 8 items."),
    ("future-version", model_state(version=3), "The pickled Model state has a version this corvane does not read."),
    ("bool-version", model_state(version=True), "The pickled Model state has a version this corvane does not read."),
    ("network-str", model_state(network="abc"), "The pickled Model holds no network."),
    ("counts-huge", model_state(network=(2**40, 1, False)), "The pickled Model holds no network."),
    ("counts-int-flag", model_state(network=(0, 0, 1)), "The pickled Model holds no network."),
    ("counts-negative", model_state(network=(-5, 3, False)),
     "The pickled Model has a negative number of inputs or outputs."),
    # Only a model whose __init__ never ran has no nodes, and its counts are zero.
    ("counts-of-a-genome", model_state(network=(2, 1, False)), "The pickled Model holds no network."),
    ("damaged-file-bytes", model_state(version=1, network=b"\x03\0\0\0\x02\0\0\0"),
     "The model file '<pickled Model>' ends inside its header (13 bytes needed, 8 found)."),
    ("damaged-compact-bytes", model_state(network=b"\x03\x02"),
     "The model file '<pickled Model>' ends inside an output count."),
    ("compiled-int", model_state(compiled=1), "The pickled Model has a compiled flag that is not a bool."),
    ("optimizer-str", model_state(optimizer="alpha"), "The pickled Model has an optimizer that is not an optimizer."),
    ("loss-none", model_state(loss=None), "The pickled Model has a loss that is not a name."),
    ("loss-unknown", model_state(loss="hinge"), "The pickled Model has an unknown loss name 'hinge'."),
    ("metrics-tuple", model_state(metrics=("mse",)), "The pickled Model has metrics that are not a list."),
    ("metric-int", model_state(metrics=[3]), "The pickled Model has metrics that are not names."),
    ("monitor-unknown", model_state(monitors=["depth"]), "The pickled Model has an unknown monitor name 'depth'."),
    ("dict-list", model_state(dict=[("a", 1)]),
     "The pickled Model has an attribute dictionary that is not a dict."),
    ("dict-without-room", model_state(dict={"a": 1}), "The pickled Model has attributes this object cannot hold."),
    ("slots-without-room", model_state(dict=(None, {"compiled": True})),
     "The pickled Model has values of slots this object does not have."),
    ("slots-list", model_state(dict=(None, [("a", 1)])), "The pickled Model has slot values that are not a dict."),
    ("attributes-triple", model_state(dict=({}, {}, {})),
     "The pickled Model has attributes that are not a dict and slot values."),
]


@pytest.mark.parametrize("state, message", [c[1:] for c in BAD_MODEL_STATES], ids=[c[0] for c in BAD_MODEL_STATES])
def test_bad_model_states_raise_value_error_and_change_nothing(state, message):
    model = compiled_model()
    before = structure(model), model.evaluate(X, Y)
    with pytest.raises(ValueError) as error:
        model.__setstate__(state)
    assert str(error.value) == message
    assert (structure(model), model.evaluate(X, Y)) == before


BAD_GENOME_STATES = [
    ("short", (1,), "The pickled Genome state is not a tuple of 3 items."),
    ("negative-version", (-1, (2, 1, False), None), "The pickled Genome state has a version this corvane does not read."),
    ("network-none", (1, None, None), "The pickled Genome holds no network."),
    ("cut-in-record", (1, b"\x03\0\0\0\x02\0\0\0\x01\0\0\0\0" + bytes(36) + bytes(5), None),
     "The model file '<pickled Genome>' ends inside connection record 0 (16 bytes needed, 5 found)."),
]


@pytest.mark.parametrize("state, message", [c[1:] for c in BAD_GENOME_STATES], ids=[c[0] for c in BAD_GENOME_STATES])
def test_bad_genome_states_raise_value_error_and_change_nothing(state, message):
    genome = produced_genome()
    before = genome.predict(X)
    with pytest.raises(ValueError) as error:
        genome.__setstate__(state)
    assert str(error.value) == message
    np.testing.assert_array_equal(genome.predict(X), before)


# Packed lists of genomes (what corvane.parallel sends its workers) -------------------------------


# Subclasses whose __dict__ is not a dict: a state with attributes cannot go into it, and the
# refusal comes before the object takes any of the state.
def list_dict_subclass(base):
    return type("ListDict" + base.__name__, (base,), {"__dict__": property(lambda self: [])})


def genetic_state():
    settings, _ = corvane.optimizers.Genetic(mutations=2, perturb_size=0.5).__reduce__()[2]
    return settings, {"a": 1}


NOT_A_DICT = [
    pytest.param(lambda: list_dict_subclass(corvane.Model)(3, 2, seed=8), lambda: model_state(dict={"a": 1}),
                 lambda m: (structure(m), repr(m)), id="model"),
    pytest.param(lambda: list_dict_subclass(corvane.Genome)(3, 2), lambda: (2, produced_genome().__reduce__()[2][1], {"a": 1}),
                 lambda g: (g.inputs, g.outputs, repr(g)), id="genome"),
    pytest.param(lambda: list_dict_subclass(corvane.optimizers.Genetic)(mutations=9), genetic_state,
                 lambda o: o.__reduce__()[2][0], id="genetic"),
]


@pytest.mark.parametrize("make, state, seen", NOT_A_DICT)
def test_a_dict_that_is_not_a_dict_is_a_type_error_and_changes_nothing(make, state, seen):
    target = make()
    before = seen(target)
    with pytest.raises(TypeError) as error:
        target.__setstate__(state())
    assert str(error.value) == (f"The attribute dictionary of this {type(target).__name__} is a list, not a dict: "
                                "the pickled attributes cannot go into it.")
    assert seen(target) == before


def test_packed_genomes_come_back_equal():
    genomes = [produced_genome(), produced_genome(recurrent=True), produced_genome(size=30)]
    back = corvane._core._unpack_genomes(corvane._core._pack_genomes(genomes))
    assert [type(genome) for genome in back] == [corvane.Genome] * 3
    assert [genome.__reduce__() for genome in back] == [genome.__reduce__() for genome in genomes]
    assert corvane._core._unpack_genomes(memoryview(corvane._core._pack_genomes([]))) == []


class TaggedGenome(corvane.Genome):
    pass


@pytest.mark.parametrize("genomes, error, message", [
    ((), TypeError, "_pack_genomes takes a list of genomes."),
    ([1], TypeError, "_pack_genomes packs Genome objects, got int at index 0."),
    ([None, TaggedGenome(2, 1)], TypeError, "_pack_genomes packs Genome objects, got NoneType at index 0."),
    ([TaggedGenome(2, 1)], TypeError, "_pack_genomes packs Genome objects, got TaggedGenome at index 0."),
    ([corvane.Genome(2, 1)], ValueError, "_pack_genomes packs genomes with a network; the one at index 0 has none."),
], ids=["tuple", "int", "none", "subclass", "no-network"])
def test_what_does_not_pack_is_refused(genomes, error, message):
    with pytest.raises(error) as raised:
        corvane._core._pack_genomes(genomes)
    assert str(raised.value) == message


def packed_pair():
    return corvane._core._pack_genomes([produced_genome(size=4), produced_genome(size=4)])


BAD_PACKS = [
    ("empty", lambda: b"", "The <packed genomes> do not start with a version this corvane reads."),
    ("other-version", lambda: b"\x02" + packed_pair()[1:],
     "The <packed genomes> do not start with a version this corvane reads."),
    ("no-count", lambda: b"\x01", "The <packed genomes> end inside a length."),
    ("count-beyond-the-bytes", lambda: b"\x01\x05\x00\x00", "The <packed genomes> claim 5 genomes in 2 bytes."),
    ("length-beyond-the-bytes", lambda: packed_pair()[:-1], "The <packed genomes> end inside genome 1."),
    ("bytes-after-the-last", lambda: packed_pair() + b"\x00", "The <packed genomes> go on after their last genome."),
    ("damaged-genome", lambda: b"\x01\x01\x02\x03\x02", "The model file '<packed genomes>' ends inside an output count."),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in BAD_PACKS], ids=[c[0] for c in BAD_PACKS])
def test_damaged_packs_raise_value_error(make, message):
    with pytest.raises(ValueError) as raised:
        corvane._core._unpack_genomes(make())
    assert str(raised.value) == message
