"""The network as arrays (corvane._network_arrays, corvane._model_from_arrays), through which the
conversions written in Python read and build networks."""

import pickle

import numpy as np
import pytest

import corvane


def rebuilt(model):
    a = corvane._network_arrays(model)
    return corvane._model_from_arrays(a["inputs"], a["outputs"], a["recurrent"], a["biases"], a["activations"],
                                      a["sources"], a["targets"], a["weights"])


def test_arrays_list_nodes_and_kept_connections_in_order():
    # Connections given out of order, a backward and a self connection (kept: recurrent), code 9 (unknown).
    model = corvane._model_from_arrays(2, 1, True, [0.5, -0.5, 1.25, -2.0], [0, 1, 2, 9], [2, 3, 0, 2, 1],
                                       [3, 2, 2, 2, 2], [0.25, -0.75, 1.5, 0.125, -1.0])
    arrays = corvane._network_arrays(model)
    assert (arrays["inputs"], arrays["outputs"], arrays["recurrent"]) == (2, 1, True)
    expected = {
        "biases": (np.float64, [0.5, -0.5, 1.25, -2.0]),
        "activations": (np.int32, [0, 1, 2, 9]),
        "sources": (np.int32, [0, 1, 2, 2, 3]),
        "targets": (np.int32, [2, 2, 2, 3, 2]),
        "weights": (np.float64, [1.5, -1.0, 0.125, 0.25, -0.75]),
    }
    for key, (dtype, values) in expected.items():
        assert arrays[key].dtype == dtype, key
        assert arrays[key].tolist() == values, key


def test_feed_forward_arrays_leave_out_what_a_file_drops():
    model = corvane.Model(2, 1, 5, True, seed=3)
    model.recurrent = False  # the backward connections stay in the tables, unused
    assert any(s >= t for s, t, _ in model.get_connections())
    arrays = corvane._network_arrays(model)
    assert all(s < t for s, t in zip(arrays["sources"], arrays["targets"]))
    assert len(arrays["sources"]) == sum(1 for s, t, _ in model.get_connections() if s < t)


@pytest.mark.parametrize("args", [(2, 1), (3, 2, 9), (2, 2, 7, True), (4, 3, 60)], ids=str)
def test_models_rebuild_exactly(args):
    model = corvane.Model(*args, seed=5)
    back = rebuilt(model)
    assert type(back) is corvane.Model
    assert pickle.dumps(back) == pickle.dumps(model)  # network, mode and settings bit for bit


def test_genomes_and_uninitialised_models_give_their_counts():
    genome = corvane.Genome(3, 2, True)
    arrays = corvane._network_arrays(genome)
    assert (arrays["inputs"], arrays["outputs"], arrays["recurrent"]) == (3, 2, True)
    assert all(arrays[key].size == 0 for key in ("biases", "activations", "sources", "targets", "weights"))
    empty = corvane._network_arrays(corvane.Model.__new__(corvane.Model))
    assert (empty["inputs"], empty["outputs"], empty["biases"].size) == (0, 0, 0)


def test_the_activation_names_follow_the_codes():
    model = corvane.Model(3, 2, 12, seed=1)
    codes = corvane._network_arrays(model)["activations"]
    assert len(set(codes.tolist())) == 4
    assert [node["activation"] for _, node in model.get_nodes()] == [corvane._activation_names[c] for c in codes]
    assert corvane._activation_names == ("sigmoid", "tanh", "relu", "linear")


# 2 inputs, 1 output, 4 nodes unless a case changes it: biases, codes, sources, targets, weights.
GOOD = dict(biases=[0.0, 0.0, 0.5, -1.0], activations=[0, 0, 3, 1], sources=[0, 1, 2], targets=[2, 2, 3],
            weights=[1.0, -1.0, 2.0])

BAD_ARRAYS = [
    ("too_few_nodes", dict(biases=[0.0] * 2, activations=[0] * 2), ValueError,
     "A network of 2 nodes with 2 inputs and 1 outputs cannot be built."),
    ("codes_short", dict(activations=[0, 0, 3]), ValueError,
     "A network needs one activation code per bias: 4 biases and 3 codes were given."),
    ("targets_short", dict(targets=[2, 2]), ValueError,
     "A network needs one source, target and weight per connection: 3 sources, 2 targets and 3 weights were given."),
    ("target_beyond", dict(targets=[2, 2, 4]), ValueError,
     "Connection 2 joins node 2 to node 4, outside the nodes 0 .. 3."),
    ("pair_twice", dict(sources=[0, 1, 0], targets=[2, 2, 2]), ValueError,
     "Connection 2 joins node 0 to node 2, as an earlier connection does."),
    ("source_beyond_32_bits", dict(sources=[0, 1, 2 ** 40]), ValueError,
     "The sources hold 1099511627776, which does not fit 32 bits."),
    ("float_sources", dict(sources=np.array([0.0, 1.0, 2.0])), TypeError, None),
    ("two_dimensional_biases", dict(biases=np.zeros((4, 1))), ValueError, None),
    ("text_weights", dict(weights=["a", "b", "c"]), ValueError, None),
]


@pytest.mark.parametrize("change, kind, message", [case[1:] for case in BAD_ARRAYS],
                         ids=[case[0] for case in BAD_ARRAYS])
def test_arrays_no_network_can_hold_are_refused(change, kind, message):
    arrays = dict(GOOD, **change)
    with pytest.raises(kind) as info:
        corvane._model_from_arrays(2, 1, False, arrays["biases"], arrays["activations"], arrays["sources"],
                                   arrays["targets"], arrays["weights"])
    if message is not None:
        assert str(info.value) == message


def test_reading_something_else_is_a_type_error():
    with pytest.raises(TypeError) as info:
        corvane._network_arrays(object())
    assert str(info.value) == "Expected a Model or Genome, got object."
