"""Genetic(weight_search='cma') and corvane.layered_model, the start it is meant for."""

import numpy as np
import pytest

import corvane
from corvane.optimizers import Genetic

XOR_X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=float)
XOR_Y = np.array([[0], [1], [1], [0]], dtype=float)


def arrays(model):
    found = corvane._network_arrays(model)
    return {key: np.asarray(value) for key, value in found.items() if key in ("biases", "activations", "sources",
                                                                              "targets", "weights")}


def connections(model):
    found = arrays(model)
    return sorted(zip(found["sources"].tolist(), found["targets"].tolist()))


@pytest.mark.parametrize("hidden, direct, expected", [
    (2, False, [(0, 2), (0, 3), (1, 2), (1, 3), (2, 4), (3, 4)]),
    (2, True, [(0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4), (2, 4), (3, 4)]),
    ((1, 1), False, [(0, 2), (1, 2), (2, 3), (3, 4)]),
    (0, False, [(0, 2), (1, 2)]),
    ((), True, [(0, 2), (1, 2)]),
], ids=["one-layer", "direct", "two-layers", "no-hidden", "empty"])
def test_layered_model_connects_each_layer_to_the_next(hidden, direct, expected):
    model = corvane.layered_model(2, 1, hidden, direct=direct)
    assert connections(model) == expected
    found = arrays(model)
    assert not found["weights"].any() and not found["biases"].any()
    names = [corvane._activation_names[code] for code in found["activations"]]
    assert names == ["linear"] * 2 + ["tanh"] * (model.size - 3) + ["linear"]


def test_layered_model_random_weights_are_seeded_and_scaled_by_fan_in():
    a = corvane.layered_model(50, 2, 40, weights="random", activation="relu", output_activation="sigmoid", seed=3)
    b = corvane.layered_model(50, 2, 40, weights="random", activation="relu", output_activation="sigmoid", seed=3)
    assert np.array_equal(arrays(a)["weights"], arrays(b)["weights"])
    found = arrays(a)
    into_hidden = found["weights"][found["targets"] < 90]
    assert abs(into_hidden.std() - 1 / np.sqrt(50)) < 0.02
    assert [corvane._activation_names[c] for c in found["activations"][[50, 89, 90, 91]]] == ["relu", "relu",
                                                                                               "sigmoid", "sigmoid"]
    model = corvane.layered_model(3, 2, 4, recurrent=True)
    assert model.recurrent and model.predict(np.zeros((1, 5, 3))).shape == (1, 5, 2)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0, 1), {}, ValueError, "inputs must be from 1 to 2147483647, got 0."),
    ((2, 1.0), {}, TypeError, "outputs must be an int, got float."),
    ((2, 1, -1), {}, ValueError, "hidden must be from 0 to 2147483647, got -1."),
    ((2, 1, "4"), {}, TypeError, "hidden must be an int, got str."),
    ((2, 1, None), {}, TypeError, "hidden must be an int or a sequence of ints, got NoneType."),
    ((2, 1, 2**31 - 3), {}, ValueError, "A network holds at most 2147483647 nodes; these layers need 2147483648."),
    ((2, 1), dict(activation="Tanh"), ValueError,
     "activation must be one of 'sigmoid', 'tanh', 'relu', 'linear', got 'Tanh'."),
    ((2, 1), dict(output_activation=0), TypeError, "output_activation must be a str, got int."),
    ((2, 1), dict(weights="normal"), ValueError, "weights must be 'zero' or 'random', got 'normal'."),
    ((2, 1), dict(direct=1), TypeError, "direct must be a bool, got int."),
], ids=lambda case: case if isinstance(case, str) else None)
def test_layered_model_refuses_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        corvane.layered_model(*args, **kwargs)
    assert str(caught.value) == message


def xor_run(seed, workers=1, **settings):
    model = corvane.layered_model(2, 1, 4)
    model.compile(optimizer=Genetic(weight_search="cma", **settings), loss="mse")
    history = model.evolve(XOR_X, XOR_Y, pop_size=10, epochs=150, verbose=0, seed=seed, workers=workers)
    return model, history


@pytest.mark.parametrize("active", [0.0, 1.0])
def test_the_search_tunes_the_weights_and_keeps_the_structure(active):
    model, history = xor_run(1, search_growth=0, search_active=active)
    assert history["loss"][-1] < 1e-3 < history["loss"][0]
    assert np.all(np.abs(model.predict(XOR_X) - XOR_Y) < 0.1)
    assert connections(model) == connections(corvane.layered_model(2, 1, 4))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_structure_grows_when_the_search_stalls(seed):
    # No hidden node can fit XOR: the search stalls at the best line, a node joins, and the
    # grown network is tuned on. Without growth the network stays at its three nodes.
    def run(growth):
        model = corvane.Model(2, 1, seed=seed)
        model.compile(optimizer=Genetic(weight_search="cma", search_growth=growth), loss="mse", monitors=["size"])
        history = model.evolve(XOR_X, XOR_Y, pop_size=50, epochs=300, verbose=0, seed=seed)
        return model, history

    grown, history = run(30)
    assert grown.size > 3 and history["size"][0] == 3
    assert np.all(np.abs(grown.predict(XOR_X) - XOR_Y) < 0.1)
    fixed, history = run(0)
    assert fixed.size == 3 and set(history["size"]) == {3}
    assert history["loss"][-1] > 0.2


def test_the_search_is_seeded_and_the_same_for_every_worker_count():
    first, again, two = xor_run(4), xor_run(4), xor_run(4, workers=2)
    assert first[1] == again[1] == two[1]
    assert np.array_equal(arrays(first[0])["weights"], arrays(two[0])["weights"])
    assert xor_run(5)[1] != first[1]
    active = xor_run(4, search_active=1.0)
    assert active[1] == xor_run(4, workers=2, search_active=1.0)[1] != first[1]


def test_func_evolve_gets_twice_pop_size_candidates_of_the_start_structure():
    seen = []

    def fitness(genomes):
        seen.append(len(genomes))
        assert all(len(corvane._network_arrays(genome)["biases"]) == 7 for genome in genomes)
        return np.array([(np.sum(genome.predict(XOR_X)) - 4) ** 2 for genome in genomes])

    model = corvane.layered_model(2, 1, 4)
    model.compile(optimizer=Genetic(weight_search="cma", search_step=0.1))
    history = model.func_evolve(fitness, pop_size=3, epochs=20, verbose=0, seed=2)
    assert seen == [6] * 20
    assert history["loss"][-1] < history["loss"][0]


def test_learning_children_move_the_search_where_they_learnt():
    # Gradient steps change the candidates after they are drawn; the search reads their values
    # back, so it follows the learnt weights and stays finite.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(64, 3))
    y = np.tanh(x @ np.array([[1.0], [-2.0], [0.5]]))
    def run(learn_steps):
        model = corvane.layered_model(3, 1, 4, weights="random", seed=1)
        model.compile(optimizer=Genetic(weight_search="cma", search_growth=0, learn_steps=learn_steps), loss="mse")
        return model.evolve(x, y, pop_size=5, epochs=40, verbose=0, seed=3)["loss"]

    learnt, searched = run(5), run(0)
    assert np.all(np.isfinite(learnt))
    # The best of a generation is noisy from one to the next: compare the last ten.
    assert np.mean(learnt[-10:]) < 0.05 and np.mean(learnt[-10:]) < 0.5 * np.mean(searched[-10:])
