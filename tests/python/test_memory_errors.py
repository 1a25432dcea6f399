"""A C++ std::bad_alloc in any kind of entry point, and at any allocation of a public operation,
becomes MemoryError and leaves the object unchanged and usable.

Test builds (CMake option CORVANE_FAULT_INJECTION, on with CORVANE_TESTS) give the compiled
module _fail_next_entry(), which makes the next entry point throw std::bad_alloc first thing,
and _fail_allocation(k), which makes the k-th C++ allocation from then on fail, with
_allocation_fault_pending() and _live_allocations() to see whether it came and what is still
allocated; tools/test.sh and tools/sanitize.sh run this file against such a build.
"""

import copy
import os
import pickle

import numpy as np
import pytest

import corvane
from corvane import _core
from corvane.callbacks import EarlyStopping

pytestmark = pytest.mark.skipif(
    not hasattr(_core, "_fail_next_entry"), reason="needs a test build of corvane._core (CORVANE_FAULT_INJECTION)"
)


GENETIC = corvane.optimizers.Genetic()


def _set_recurrent(model, genome):
    model.recurrent = True


# The state of another model, made before any fault is armed.
_OTHER_STATE = corvane.Model(3, 1, seed=1).__reduce__()[2]

ENTRY_POINTS = {
    "type-new": lambda model, genome: corvane.Model.__new__(corvane.Model),
    "type-init": lambda model, genome: model.__init__(2, 1),
    "method-with-arguments": lambda model, genome: model.predict(np.zeros(2)),
    "method-with-keywords": lambda model, genome: model.compile(loss="mse"),
    "method-without-arguments": lambda model, genome: model.get_nodes(),
    "property-setter": _set_recurrent,
    "module-function": lambda model, genome: corvane.load("/nonexistent/model.cv"),
    "optimizer-init": lambda model, genome: corvane.optimizers.Alpha(0.1),
    "genetic-init": lambda model, genome: corvane.optimizers.Genetic(mutations=2),
    "genetic-repr": lambda model, genome: repr(GENETIC),
    "genetic-reduce": lambda model, genome: GENETIC.__reduce__(),
    "genetic-getter": lambda model, genome: GENETIC.perturb_mode,
    "genome-method": lambda model, genome: genome.clear(),
    "repr-slot": lambda model, genome: repr(model),
    "pickle": lambda model, genome: model.__reduce__(),
    "unpickle": lambda model, genome: model.__setstate__(_OTHER_STATE),
    "rebuild": lambda model, genome: _core._rebuild(corvane.Model, _OTHER_STATE),
}


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_bad_alloc_becomes_memory_error(name):
    model = corvane.Model(2, 1, 4)
    before = model.get_connections()
    genome = corvane.Genome(2, 1)
    _core._fail_next_entry()
    with pytest.raises(MemoryError):
        ENTRY_POINTS[name](model, genome)
    # Nothing is left armed, and the model is unchanged and usable.
    assert model.get_connections() == before and not model.recurrent
    assert model.predict(np.zeros(2)).shape == (1,)


# ---- The allocation-failure sweep. -----------------------------------------------------------
#
# For each public operation: fail its 1st C++ allocation, then its 2nd, and so on, until the
# operation runs through without reaching the armed one. Every time it must raise MemoryError
# (or finish), leave the objects it was given as they were and usable, and free every
# allocation it made. Each operation is swept in a child interpreter, so that a crash fails its
# test instead of the run.

SWEEP_LIMIT = 200000


class Slotted(corvane.Model):
    __slots__ = ("note",)


class OwnState(corvane.Model):
    def __setstate__(self, state):
        self.__dict__.update(state)


class Fixture:
    """What the operations work on, made afresh (and unarmed) before every attempt."""

    def __init__(self, folder, exported):
        self.x = np.linspace(-1.0, 1.0, 12).reshape(6, 2)
        self.y = self.x[:, :1] * self.x[:, 1:]
        self.model = corvane.Model(2, 1, 6, seed=3)
        self.model.compile(loss="mse", metrics=["mae"], monitors=["size"])
        self.saved = os.path.join(folder, "saved.cv")
        self.target = os.path.join(folder, "target.cv")
        self.exported = exported
        self.pickled = pickle.dumps(self.model)
        self.genome = corvane.Genome.__new__(corvane.Genome)
        self.genome.__setstate__(self.model.__reduce__()[2][:2] + (None,))
        self.packed = _core._pack_genomes([self.genome, self.genome])
        self.slotted, self.own_state = Slotted(2, 1, 6, seed=3), OwnState(2, 1, 6, seed=3)
        self.slotted.note = self.own_state.note = [1]

    def state(self):
        """The model as a user sees it."""
        model = self.model
        return (model.size, model.inputs, model.outputs, model.recurrent, model.get_nodes(),
                model.get_connections(), model.predict(self.x).tolist())


def _losses(fx):
    def score(genomes):
        return np.array([float(np.sum(g.predict(fx.x) ** 2)) for g in genomes])

    return score


def _validation(genome):
    return float(genome.predict(np.zeros(2))[0])


def _check_loaded(fx, loaded):
    return loaded.get_connections() == fx.model.get_connections()


def _check_imported(fx, imported):
    # Keras keeps the weights in single precision: the structure is compared.
    return [c[:2] for c in imported.get_connections()] == [c[:2] for c in fx.model.get_connections()]


def _still_usable(model):
    """The model predicts and evolves on data of its own shape."""
    shape = (2, 3, model.inputs) if model.recurrent else (3, model.inputs)
    x = np.full(shape, 0.5)
    y = np.zeros(shape[:-1] + (model.outputs,))
    assert np.isfinite(model.predict(x)).all()
    model.compile(loss="mse")
    model.evolve(x, y, pop_size=2, epochs=1, verbose=0, seed=1, workers=1)


# name -> (operation, what a completed run must satisfy, may it change the model). The refused
# calls must raise their ValueError, whose message is built inside the guard too.
SWEEP = {
    "construct": (lambda fx: corvane.Model(3, 2, 12, seed=1), lambda fx, m: m.size == 12, False),
    "construct-refused": (lambda fx: corvane.Model(3, 2, 1), None, False),
    "reinitialise": (lambda fx: fx.model.__init__(4, 2, 9, seed=2), lambda fx, r: fx.model.size == 9, True),
    "recurrent-setter": (lambda fx: setattr(fx.model, "recurrent", True), lambda fx, r: fx.model.recurrent, True),
    "compile": (lambda fx: fx.model.compile(loss="mae", metrics=["mse", "mape"]), None, False),
    "predict": (lambda fx: fx.model.predict(fx.x), lambda fx, p: p.shape == (6, 1), False),
    "predict-refused": (lambda fx: fx.model.predict(np.zeros(7)), None, False),
    "evaluate": (lambda fx: fx.model.evaluate(fx.x, fx.y), lambda fx, r: len(r) == 2, False),
    "evolve": (lambda fx: fx.model.evolve(fx.x, fx.y, pop_size=3, batch_size=4, epochs=2, verbose=1,
                                          validation_data=(fx.x, fx.y), seed=1, workers=1),
               lambda fx, h: len(h["loss"]) == 2, True),
    # The callback keeps the best_model copies (one made every epoch) and restores one at the end.
    "evolve-callbacks": (lambda fx: fx.model.evolve(fx.x, fx.y, pop_size=3, epochs=3, verbose=0, seed=1, workers=1,
                                                    callbacks=[EarlyStopping("loss", restore_best_weights=True)]),
                         lambda fx, h: len(h["loss"]) >= 2, True),
    "evolve-two-workers": (lambda fx: fx.model.evolve(fx.x, fx.y, pop_size=3, epochs=1, verbose=0, seed=1, workers=2),
                           lambda fx, h: len(h["loss"]) == 1, True),
    "func_evolve": (lambda fx: fx.model.func_evolve(_losses(fx), pop_size=3, epochs=2, verbose=1,
                                                    validation_func=_validation, seed=1, workers=1),
                    lambda fx, h: len(h["loss"]) == 2, True),
    "save": (lambda fx: fx.model.save(fx.target), None, False),
    "load": (lambda fx: corvane.load(fx.saved), _check_loaded, False),
    "get_nodes": (lambda fx: fx.model.get_nodes(), lambda fx, r: len(r) == 6, False),
    "get_connections": (lambda fx: fx.model.get_connections(), None, False),
    "to_keras": (lambda fx: fx.model.to_keras(), None, False),
    "from_keras": (lambda fx: corvane.from_keras(fx.exported), _check_imported, False),
    "pickle": (lambda fx: pickle.dumps(fx.model), lambda fx, data: isinstance(data, bytes), False),
    "unpickle": (lambda fx: pickle.loads(fx.pickled), lambda fx, m: m.get_connections() == fx.model.get_connections(),
                 False),
    "deepcopy": (lambda fx: copy.deepcopy(fx.model), lambda fx, m: m.get_nodes() == fx.model.get_nodes(), False),
    "deepcopy-slotted": (lambda fx: copy.deepcopy(fx.slotted),
                         lambda fx, m: m.note == [1] and m.get_nodes() == fx.slotted.get_nodes(), False),
    "deepcopy-own-setstate": (lambda fx: copy.deepcopy(fx.own_state),
                              lambda fx, m: m.note == [1] and m.get_nodes() == fx.own_state.get_nodes(), False),
    "pack-genomes": (lambda fx: _core._pack_genomes([fx.genome, fx.genome]), lambda fx, data: data == fx.packed,
                     False),
    "unpack-genomes": (lambda fx: _core._unpack_genomes(fx.packed),
                       lambda fx, gs: [g.__reduce__() for g in gs] == [fx.genome.__reduce__()] * 2, False),
}
KERAS_OPERATIONS = {"to_keras", "from_keras"}
# A run on two workers starts a thread, whose record the C++ runtime frees outside the module.
UNCOUNTED = {"evolve-two-workers"}
REFUSED = {"construct-refused": ValueError, "predict-refused": ValueError}


def _attempt(name, k, folder, exported):
    """One call of the operation with its k-th allocation armed (0: none); returns (outcome, fired)."""
    operation, completed, changes_model = SWEEP[name]
    fx = Fixture(folder, exported)
    fx.model.save(fx.saved)
    with open(fx.target, "wb") as old:
        old.write(b"the previous content")
    before = fx.state()
    _core._fail_allocation(k)
    outcome, result = "completed", None
    try:
        result = operation(fx)
    except MemoryError:
        outcome = "MemoryError"
    except REFUSED.get(name, ()):
        outcome = "refused"
    fired = k > 0 and not _core._allocation_fault_pending()
    _core._fail_allocation(0)
    assert outcome != "MemoryError" or fired, "MemoryError without the armed failure"
    if outcome == "completed":
        assert name not in REFUSED, "the refused call went through"
        if completed is not None:
            assert completed(fx, result)
    if outcome != "completed" or not changes_model:
        assert fx.state() == before, "the model changed"
    _still_usable(fx.model)
    if outcome == "completed" and isinstance(result, corvane.Model):
        _still_usable(result)
    with open(fx.target, "rb") as target:
        content = target.read()
    with open(fx.saved, "rb") as saved:
        assert content == (saved.read() if name == "save" and outcome == "completed" else b"the previous content")
    return outcome, fired


def _sweep(name, folder):
    import gc
    import json

    exported = None
    if name in KERAS_OPERATIONS:
        exported = corvane.Model(2, 1, 6, seed=3).to_keras()
    # Warm up: anything made once per process is made now, not inside the measured attempts.
    _attempt(name, 0, folder, exported)
    gc.collect()
    baseline = _core._live_allocations()
    outcomes = {}
    for k in range(1, SWEEP_LIMIT):
        outcome, fired = _attempt(name, k, folder, exported)
        gc.collect()
        if name not in UNCOUNTED:
            assert _core._live_allocations() == baseline, "allocations leaked at failure %d" % k
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if not fired:
            print(json.dumps({"allocations": k - 1, "outcomes": outcomes}))
            return
    raise AssertionError("still failing after %d allocations" % SWEEP_LIMIT)


@pytest.mark.parametrize("name", sorted(SWEEP))
def test_every_allocation_failure_is_a_memory_error(name, tmp_path):
    import json
    import subprocess
    import sys

    env = dict(os.environ, KERAS_BACKEND="numpy")
    if name in KERAS_OPERATIONS:
        pytest.importorskip("keras")
    done = subprocess.run([sys.executable, __file__, name, str(tmp_path)], capture_output=True, text=True,
                          timeout=900, env=env)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    # The operation allocated and every one of its allocations was failed in turn.
    assert report["allocations"] + 1 == sum(report["outcomes"].values())


REASSIGN_SCRIPT = r"""
import json, numpy as np, corvane
from corvane import _core
outcomes = {}
for k in range(1, 100000):
    model = corvane.Model(2, 1, 300, seed=1)
    def train(genomes):
        # The model is re-initialised by the fitness function and the k-th allocation after it
        # fails: the run's result must still go in whole, or not at all.
        model.__init__(1, 1)
        _core._fail_allocation(k)
        return np.zeros(len(genomes))
    try:
        model.func_evolve(train, pop_size=1, epochs=1, verbose=0, seed=1, workers=1)
        outcome = "completed"
    except MemoryError:
        outcome = "MemoryError"
    fired = not _core._allocation_fault_pending()
    _core._fail_allocation(0)
    assert model.size == len(model.get_nodes()) == (300 if outcome == "completed" else 2), (k, outcome)
    assert len(model.get_connections()) > 0
    assert model.predict(np.zeros(model.inputs)).shape == (1,)
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if not fired:
        break
print(json.dumps(outcomes))
"""


def test_a_failure_after_the_fitness_function_leaves_a_whole_network():
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", REASSIGN_SCRIPT], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcomes["completed"] == 1 and outcomes["MemoryError"] >= 1


if __name__ == "__main__":
    import sys

    _sweep(sys.argv[1], sys.argv[2])
