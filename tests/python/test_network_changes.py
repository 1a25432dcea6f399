"""A model or genome predicts with the network it holds now: every way of giving it another network
(training, loading, unpickling, arrays, copying from another object, a change of mode) is followed
by predictions equal to those of a freshly loaded copy, bit for bit. The recurrent node state
continues from call to call as before, whatever element type or layout one sample comes in, and
pickles and files do not depend on it.
"""

import hashlib
import os
import pickle

import numpy as np
import pytest

import corvane
from reference import Reference

X2 = np.random.default_rng(0).normal(size=(6, 3))
X3 = np.random.default_rng(1).normal(size=(4, 5, 3))
Y2 = np.random.default_rng(2).normal(size=(6, 2))
Y3 = np.random.default_rng(3).normal(size=(4, 1, 2))


def data(model):
    return (X3, Y3) if model.recurrent else (X2, Y2)


def loaded_copy(model, folder):
    path = os.path.join(folder, "copy.cv")
    model.save(path)
    return corvane.load(path)


def other_model(recurrent):
    return corvane.Model(3, 2, 9, recurrent, seed=22)


def score_by_outputs(genomes):
    return np.array([float(g.predict(X2[0]).sum()) for g in genomes])


def setstate_from(model, source):
    model.__setstate__(source.__reduce__()[2])
    return model


def from_arrays(model, source):
    arrays = corvane._core._network_arrays(source)
    return corvane._core._model_from_arrays(*(arrays[key] for key in (
        "inputs", "outputs", "recurrent", "biases", "activations", "sources", "targets", "weights")))


def toggled_mode(model):
    model.recurrent = not model.recurrent
    model.clear()  # the state stays with a change of mode: compare from a cleared one
    return model


# (write, whether it must change the predictions): write(model, source, folder) returns the
# object to predict with, which holds the network the write gave.
WRITES = {
    "init": (lambda m, s, f: (m.__init__(3, 2, 7, m.recurrent, seed=5), m)[1], True),
    # evolve leaves the state its best network's last measurement left (tested apart, below):
    # compare from a cleared one.
    "evolve": (lambda m, s, f: (m.evolve(*data(m), pop_size=6, epochs=3, verbose=0, seed=1, workers=1), m.clear(),
                                m)[2], True),
    "func_evolve": (lambda m, s, f: (m.func_evolve(score_by_outputs, pop_size=6, epochs=3, verbose=0, seed=1,
                                                   workers=1), m)[1], True),
    "fit": (lambda m, s, f: (m.fit(*data(m), epochs=3, verbose=0, seed=1, workers=1), m)[1], True),
    "load": (lambda m, s, f: loaded_copy(s, f), True),
    "unpickle": (lambda m, s, f: pickle.loads(pickle.dumps(s)), True),
    "setstate": (lambda m, s, f: setstate_from(m, s), True),
    "arrays": (lambda m, s, f: from_arrays(m, s), True),
    "set_network": (lambda m, s, f: (m._set_network(s), m)[1], True),
    "set_network-from-genome": (lambda m, s, f: (m._set_network(pickle.loads(pickle.dumps(s))), m)[1], True),
    "recurrent-setter": (lambda m, s, f: toggled_mode(m), None),
    "compile": (lambda m, s, f: (m.compile(loss="mae", metrics=["mse"]), m)[1], False),
    "evaluate": (lambda m, s, f: (m.evaluate(*data(m)), m.clear(), m)[2], False),
}


@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
@pytest.mark.parametrize("write", list(WRITES))
def test_predict_after_a_write_equals_a_freshly_loaded_copy(tmp_path, write, recurrent):
    change, must_change = WRITES[write]
    model = corvane.Model(3, 2, 8, recurrent, seed=21)
    model.compile(loss="mse")
    before = model.predict(X2)  # whatever the object keeps for predicting is made now
    model.clear()
    source = other_model(recurrent)
    if write == "set_network-from-genome":
        source = first_genome(source)
    changed = change(model, source, str(tmp_path))
    fresh = loaded_copy(changed, str(tmp_path))
    # A recurrent model starts from a cleared state after every other write (evolve, evaluate
    # and the change of mode are cleared above): the second call continues the state of the first.
    for _ in range(2):
        np.testing.assert_array_equal(changed.predict(X2), fresh.predict(X2))
    np.testing.assert_array_equal(changed.predict(X2[1]), fresh.predict(X2[1]))
    if changed.recurrent:
        np.testing.assert_array_equal(changed.predict(X3), fresh.predict(X3))
    changed.clear()
    after = changed.predict(X2)
    if must_change is not None:
        assert (not np.array_equal(before, after)) == must_change


def first_genome(model):
    kept = []

    def keep(genomes):
        kept.extend(genomes)
        return np.zeros(len(genomes))

    model.func_evolve(keep, pop_size=3, epochs=1, verbose=0, seed=2, workers=1)
    return kept[0]


def genome_setstate(genome, source):
    genome.__setstate__(source.__reduce__()[2])
    return genome


GENOME_WRITES = {
    "setstate": genome_setstate,
    "unpickle": lambda genome, source: pickle.loads(pickle.dumps(source)),
    "unpack": lambda genome, source: corvane._core._unpack_genomes(corvane._core._pack_genomes([source]))[0],
}


@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
@pytest.mark.parametrize("write", list(GENOME_WRITES))
def test_a_genome_predicts_with_the_network_it_was_given(write, recurrent):
    genome = first_genome(corvane.Model(3, 2, 8, recurrent, seed=21))
    source = first_genome(other_model(recurrent))
    before = genome.predict(X2)
    expected = source.predict(X2)
    source.clear()
    changed = GENOME_WRITES[write](genome, source)
    assert not np.array_equal(before, expected)
    np.testing.assert_array_equal(changed.predict(X2), expected)


NO_NETWORK = "This object holds no network to predict with (a Genome created from Python has none)."


@pytest.mark.parametrize("x", [np.zeros(3), np.zeros(3, dtype=np.float32), np.zeros((2, 3))],
                         ids=["float64-sample", "float32-sample", "samples"])
def test_a_genome_reinitialised_from_python_drops_its_network(x):
    genome = first_genome(corvane.Model(3, 2, 8, seed=21))
    genome.predict(x)
    genome.__init__(3, 2)
    with pytest.raises(ValueError) as raised:
        genome.predict(x)
    assert str(raised.value) == NO_NETWORK


# The recurrent state ----------------------------------------------------------------------------

def holders(recurrent):
    """A model and a genome of the same network."""
    model = corvane.Model(3, 2, 9, recurrent, seed=31)
    return {"model": model, "genome": first_genome(corvane.Model(3, 2, 9, recurrent, seed=31))}


SAMPLE_FORMS = {
    "float64": lambda row: row.copy(),
    "float32": lambda row: row.astype(np.float32),
    "strided": lambda row: np.repeat(row, 2)[::2],
    "reversed": lambda row: row[::-1].copy()[::-1],
    "big-endian": lambda row: row.astype(">f8"),
    "int": lambda row: np.round(row * 4).astype(np.int64),
    "float32-subclass": lambda row: row.astype(np.float32).view(np.recarray).view(type("Sub", (np.ndarray,), {})),
}


@pytest.mark.parametrize("form", list(SAMPLE_FORMS))
@pytest.mark.parametrize("holder", ["model", "genome"])
def test_single_samples_continue_the_state_as_one_series_does(holder, form):
    made = SAMPLE_FORMS[form]
    rows = [made(row) for row in X2]
    assert all(r.ndim == 1 for r in rows)
    series = np.array([r.astype(np.float64) for r in rows])
    step_by_step = holders(True)[holder]
    whole = holders(True)[holder]
    reference = Reference(holders(True)["model"])  # the first genome is an unchanged copy of it
    got = np.array([step_by_step.predict(r) for r in rows])
    np.testing.assert_array_equal(got, whole.predict(series))
    np.testing.assert_array_equal(got, reference.series(series))
    # The state left by the single samples is the series' state: both go on alike.
    np.testing.assert_array_equal(step_by_step.predict(X2), whole.predict(X2))
    step_by_step.clear()
    np.testing.assert_array_equal(step_by_step.predict(series), got)


@pytest.mark.parametrize("holder", ["model", "genome"])
def test_feed_forward_single_samples_equal_the_reference_whatever_came_before(holder):
    objects = holders(False)
    predictor = objects[holder]
    reference = Reference(objects["model"])
    for row in list(X2) + list(X2[::-1]):
        np.testing.assert_array_equal(predictor.predict(row), np.array(reference.step(row)))
        np.testing.assert_array_equal(predictor.predict(row.astype(np.float32)),
                                      np.array(reference.step(row.astype(np.float32))))


def test_each_genome_keeps_its_own_state():
    genome = holders(True)["genome"]
    twin = pickle.loads(pickle.dumps(genome))
    first = [genome.predict(row) for row in X2]
    assert not np.array_equal(first[0], genome.predict(X2[0]))  # a state that shows
    np.testing.assert_array_equal([twin.predict(row) for row in X2], first)


def test_evaluate_leaves_the_state_of_its_last_series():
    model = holders(True)["model"]
    model.compile(loss="mse")
    twin = pickle.loads(pickle.dumps(model))
    model.evaluate(X3, Y3)
    twin.predict(X3[-1])  # each series starts cleared: the last one leaves the state
    np.testing.assert_array_equal(model.predict(X2), twin.predict(X2))


def test_set_network_brings_the_sources_state_with_it():
    model = holders(True)["model"]
    source = other_model(True)
    source.predict(X2)
    twin = pickle.loads(pickle.dumps(source))
    twin.predict(X2)
    model._set_network(source)
    np.testing.assert_array_equal(model.predict(X2[0]), twin.predict(X2[0]))


# Pickles and files ------------------------------------------------------------------------------

def pickled_objects():
    """Seeded objects, each with a state of its own (pickles and files never carry it)."""
    x = np.random.default_rng(3).normal(size=(4, 5, 3))
    y = np.random.default_rng(4).normal(size=(4, 1, 2))
    model = corvane.Model(3, 2, 7, True, seed=11)
    model.compile(loss="mse")
    model.evolve(x, y, pop_size=6, epochs=2, verbose=0, seed=5, workers=1)
    model.predict(x[0])
    feed_forward = corvane.Model(3, 2, 6, seed=12)
    feed_forward.predict(x[0])
    kept = []

    def keep(genomes):
        kept.extend(genomes)
        return np.arange(len(genomes), dtype=float)

    corvane.Model(3, 2, 7, True, seed=13).func_evolve(keep, pop_size=3, epochs=1, verbose=0, seed=6, workers=1)
    kept[1].predict(x[1])
    return {"recurrent-model": model, "feed-forward-model": feed_forward, "genome": kept[1]}


# sha256 of pickle.dumps(obj, protocol) and of the saved file, as the build before the compiled
# form moved into Model and Genome wrote them.
PICKLE_DIGESTS = {
    ("recurrent-model", 2): "efa948cd590a308b143c0ae5bcfe21d3265c463784d2a76d3afe36e49c5c1b53",
    ("recurrent-model", 5): "f819fafcd6ae1dc090000c8254764af0f62d3ec29ecff2fd4125d5124d8abe75",
    ("feed-forward-model", 2): "4daa68ab33d36b9cfc92b347bb32872abda9ca7f44363af96af83140a50232a4",
    ("feed-forward-model", 5): "63be1e2e416c48e9546f74cdb31c0fc01f3d676dce9d53f8b5e87c37a4f3d99a",
    ("genome", 2): "56f6772402c222ad4e76f2ec7efca2d90d5870dd8521bd1fc4b6d03d74b5f15c",
    ("genome", 5): "2077199e8422a5ab71cb7e7a6ab653e131f12dc0bfc86f8cf153dd59c0986e9e",
}
FILE_DIGESTS = {
    "recurrent-model": "346ad0f67f0e57e4144ce0112b2cc075df45f21e9bcc41cc23b81a254c5251a1",
    "feed-forward-model": "ee464e655c68d8b795896de644b5999056f213ff97e169d250d9b1c6fd8e16c0",
}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def seeded_objects():
    return pickled_objects()


@pytest.mark.parametrize("name, protocol", list(PICKLE_DIGESTS), ids=[f"{n}-protocol-{p}" for n, p in PICKLE_DIGESTS])
def test_pickles_keep_their_bytes_and_carry_no_state(seeded_objects, name, protocol):
    obj = seeded_objects[name]
    data = pickle.dumps(obj, protocol=protocol)
    assert sha256(data) == PICKLE_DIGESTS[name, protocol]
    obj.clear()
    assert pickle.dumps(obj, protocol=protocol) == data


@pytest.mark.parametrize("name", ["recurrent-model", "feed-forward-model"])
def test_saved_files_keep_their_bytes_and_carry_no_state(seeded_objects, tmp_path, name):
    model = seeded_objects[name]
    model.save(str(tmp_path / "a.cv"))
    assert sha256((tmp_path / "a.cv").read_bytes()) == FILE_DIGESTS[name]
    model.predict(X2)
    model.save(str(tmp_path / "b.cv"))
    assert (tmp_path / "a.cv").read_bytes() == (tmp_path / "b.cv").read_bytes()


# Predictions of a recurrent model right after a seeded evolve continue from the state the best
# network's last measurement left (the end of the last series of its batch, then of the validation
# data): one sample three times, then one series. Digests of the build that kept the state in the
# network itself.
STATE_AFTER_EVOLVE = {
    "alpha": (lambda: corvane.optimizers.Alpha(), -1, False, "46ac87bec45b1b7fefe9bbd819381f26427676472d2a0fb08a387374c431611d"),
    "genetic-batches-validation": (lambda: corvane.optimizers.Genetic(), 4, True, "62710b92c3d7ba8bf2e8e38f0bb6a5aec4c9e3200a4ba7475307bbec4d8795e1"),
    "cma-two-workers": (lambda: corvane.optimizers.Genetic(weight_search="cma"), -1, True, "f5e42a1ccfcd5d54cca30c24a26eedd8ec00a618240bca35063ebe1b9bf370bf"),
    "learning": (lambda: corvane.optimizers.Genetic(learn_steps=2), 4, False, "3f6fb9c62f0f7be305429462f246ee985684731da3d50226ae5077e716a42ed2"),
}


@pytest.mark.parametrize("case", list(STATE_AFTER_EVOLVE))
def test_recurrent_state_after_evolve_is_the_best_networks(case):
    optimizer, batch_size, validation, expected = STATE_AFTER_EVOLVE[case]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(9, 5, 3))
    y = np.sin(np.cumsum(x[:, :, :2], axis=1))
    model = corvane.Model(3, 2, size=7, recurrent=True, seed=3)
    model.compile(optimizer=optimizer(), loss="mse")
    model.evolve(x, y, pop_size=6, epochs=3, batch_size=batch_size, verbose=0, seed=5,
                 workers=2 if case.endswith("two-workers") else 1,
                 validation_data=(x[:3], y[:3]) if validation else None)
    outputs = [model.predict(np.array([0.1 * i, -0.2, 0.3])) for i in range(3)] + [model.predict(x[0])]
    digest = hashlib.sha256(np.concatenate([a.ravel() for a in outputs]).tobytes()).hexdigest()
    assert digest == expected
    model.clear()
    assert not np.array_equal(model.predict(np.array([0.0, -0.2, 0.3])), outputs[0])
