"""Evolution that learns: with Genetic's learn_* settings, children take gradient steps on the batch in
evolve and keep the weights learned; func_evolve ignores the settings."""
import hashlib
import json
import pickle

import numpy as np
import pytest

import corvane
from corvane.optimizers import Genetic

RNG = np.random.default_rng(4)
X = RNG.normal(size=(120, 3))
Y = (np.tanh(X[:, :1] - 0.5 * X[:, 1:2]) + 0.3 * X[:, 2:] ** 2)
LEARN = dict(learn_steps=5, learn_rate=0.1, learn_share=1.0)


def run(optimizer, workers=1, epochs=20, recurrent=False):
    if recurrent:
        x = np.sin(np.arange(12 * 4 * 2, dtype=float)).reshape(12, 4, 2)
        y = np.cos(np.arange(12, dtype=float)).reshape(12, 1, 1)
        model = corvane.Model(2, 1, size=5, recurrent=True, seed=2)
    else:
        x, y = X, Y
        model = corvane.Model(3, 1, size=6, seed=2)
    model.compile(optimizer=optimizer, loss="mse")
    history = model.evolve(x, y, pop_size=16, epochs=epochs, batch_size=40, verbose=0, seed=5, workers=workers)
    return model, history


def digest(model, history, tmp_path):
    path = tmp_path / "m.cv"
    model.save(str(path))
    return hashlib.sha256(json.dumps(history, sort_keys=True).encode() + path.read_bytes()).hexdigest()


def test_learning_beats_the_same_run_without():
    plain, _ = run(Genetic())
    learned, _ = run(Genetic(**LEARN))
    plain_loss = float(np.mean((plain.predict(X) - Y) ** 2))
    learned_loss = float(np.mean((learned.predict(X) - Y) ** 2))
    assert learned_loss < 0.5 * plain_loss


@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
def test_same_run_for_one_and_two_workers(tmp_path, recurrent):
    one = digest(*run(Genetic(**LEARN), workers=1, epochs=6, recurrent=recurrent), tmp_path)
    two = digest(*run(Genetic(**LEARN), workers=2, epochs=6, recurrent=recurrent), tmp_path)
    assert one == two


@pytest.mark.parametrize("off", [
    dict(LEARN, learn_steps=0), dict(LEARN, learn_rate=0.0), dict(LEARN, learn_share=0.0),
], ids=["no-steps", "no-rate", "no-share"])
def test_each_setting_at_zero_turns_learning_off(tmp_path, off):
    assert digest(*run(Genetic(**off), epochs=6), tmp_path) == digest(*run(Genetic(), epochs=6), tmp_path)
    assert digest(*run(Genetic(**LEARN), epochs=6), tmp_path) != digest(*run(Genetic(), epochs=6), tmp_path)


def structure(model):
    return ([(i, node["activation"]) for i, node in model.get_nodes()],
            [(s, t) for s, t, _ in model.get_connections()])


def test_learning_alone_changes_weights_not_structure():
    """Without mutation or crossover the children are clones: only learning can move them."""
    still = dict(mutations=0, crossover_share=0.0, first_population="mutants")
    plain, _ = run(Genetic(**still), epochs=5)
    learned, _ = run(Genetic(**still, **LEARN), epochs=5)
    assert structure(learned) == structure(plain)
    assert float(np.mean((learned.predict(X) - Y) ** 2)) < float(np.mean((plain.predict(X) - Y) ** 2))


def fitness(genomes):
    return np.array([float(np.mean((g.predict(X) - Y) ** 2)) for g in genomes])


def test_func_evolve_ignores_the_learning_settings(tmp_path):
    def func_run(optimizer):
        model = corvane.Model(3, 1, seed=3)
        model.compile(optimizer=optimizer)
        return model, model.func_evolve(fitness, pop_size=8, epochs=5, verbose=0, seed=21)

    assert digest(*func_run(Genetic(**LEARN)), tmp_path) == digest(*func_run(Genetic()), tmp_path)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_learning_settings_survive_repr_and_pickle(protocol):
    genetic = Genetic(learn_steps=7, learn_rate=0.1 + 0.2, learn_share=0.25)
    again = pickle.loads(pickle.dumps(genetic, protocol))
    assert (again.learn_steps, again.learn_rate, again.learn_share) == (7, 0.1 + 0.2, 0.25)
    assert repr(again) == repr(genetic)
    assert repr(eval(repr(genetic).replace("corvane.optimizers.", ""), {"Genetic": Genetic})) == repr(genetic)


def learned_runs(recurrent, loss):
    """evolve with learning children, then fit of the same start: (model, history) of each."""
    rng = np.random.default_rng(4)
    if recurrent:
        x = np.sin(np.arange(40 * 6 * 2, dtype=float)).reshape(40, 6, 2)
        y = np.cos(np.arange(40 * 6, dtype=float)).reshape(40, 6, 1)
    else:
        x = rng.normal(size=(300, 3))
        y = np.tanh(x[:, :1] - 0.5 * x[:, 1:2]) + 0.3 * x[:, 2:] ** 2
    evolved = corvane.Model(x.shape[-1], 1, size=9, recurrent=recurrent, seed=3)
    evolved.compile(optimizer=Genetic(learn_steps=5, learn_rate=0.05, learn_share=0.5), loss=loss,
                    metrics=["mse", "mae"])
    evolve_history = evolved.evolve(x, y, pop_size=12, epochs=8, batch_size=16 if recurrent else 50, verbose=0,
                                    seed=7, workers=2)
    fitted = corvane.Model(x.shape[-1], 1, size=9, recurrent=recurrent, seed=3)
    fitted.compile(loss=loss, metrics=["mse", "mape"])
    fit_history = fitted.fit(x, y, epochs=5, batch_size=16, verbose=0, seed=1, workers=2)
    return (evolved, evolve_history), (fitted, fit_history)


# Digests of (history, saved file) of evolve with learning and of fit, recorded with the build
# before the reverse pass took its loss a block of lanes at a time: the gradient's bits, and so
# every learned weight, stay as they were.
LEARNED = {
    (False, "mse"): ("2e71351bd8e2e53e", "0bcd09ff9864809a"),
    (False, "mae"): ("a4d738340e13058a", "1dd8c12b29496c1a"),
    (False, "mape"): ("75aa8c2ac60a7735", "25a61f41f2561355"),
    (True, "mse"): ("903918e8db4e458b", "81595dbe8379a397"),
    (True, "mae"): ("b40277d9617e2326", "f01fa36fe6b347c0"),
    (True, "mape"): ("99a608bfd51fdacb", "99629d7967a5e2ee"),
}


@pytest.mark.parametrize("recurrent, loss", list(LEARNED), ids=[f"{'recurrent' if r else 'feed-forward'}-{loss}"
                                                                  for r, loss in LEARNED])
def test_learned_weights_are_those_of_the_earlier_build(tmp_path, recurrent, loss):
    evolved, fitted = learned_runs(recurrent, loss)
    assert (digest(*evolved, tmp_path)[:16], digest(*fitted, tmp_path)[:16]) == LEARNED[(recurrent, loss)]
