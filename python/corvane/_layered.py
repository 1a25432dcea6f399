"""corvane.layered_model: a Model whose network is a stack of fully connected layers.

A new Model() connects every node to every later one and gives each node a random activation:
a good start for structural evolution, a poor one for tuning many weights at once. A weight
search (Genetic(weight_search='cma')) or gradient training (Model.fit) does best on the layers
a multilayer perceptron has: inputs -> hidden layers of one activation -> outputs.
"""

import math
import numbers

import numpy as np

from corvane import _core

_CODES = {name: code for code, name in enumerate(_core._activation_names)}
_INT_MAX = 2**31 - 1


def _count(name, value, lowest):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}.")
    if value < lowest or value > _INT_MAX:
        raise ValueError(f"{name} must be from {lowest} to {_INT_MAX}, got {value}.")
    return int(value)


def _activation(name, value):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, got {type(value).__name__}.")
    if value not in _CODES:
        raise ValueError(f"{name} must be one of {', '.join(repr(n) for n in _core._activation_names)}, got {value!r}.")
    return _CODES[value]


def layered_model(inputs, outputs, hidden=16, *, activation="tanh", output_activation="linear", direct=False,
                  weights="zero", recurrent=False, seed=None):
    """A new Model: inputs -> hidden layers -> outputs, each layer fully connected to the next.

    hidden: the size of the one hidden layer, or a sequence of sizes (one per layer; an empty
    sequence or 0 connects the inputs straight to the outputs). activation: of every hidden
    node; output_activation: of every output node. direct: also connect every input to every
    output. weights: 'zero' (every weight and bias 0, the start of a weight search:
    Genetic(weight_search='cma')) or 'random' (weights into each node drawn from
    N(0, 1/its number of sources), biases 0: the start of gradient training with Model.fit).
    recurrent: the mode of the network (the layers feed forward either way). seed: of the
    random weights (None draws one).
    """
    inputs = _count("inputs", inputs, 1)
    outputs = _count("outputs", outputs, 1)
    layers = [hidden] if isinstance(hidden, numbers.Integral) and not isinstance(hidden, bool) else hidden
    try:
        layers = list(layers)
    except TypeError:
        raise TypeError(f"hidden must be an int or a sequence of ints, got {type(hidden).__name__}.") from None
    layers = [_count("hidden", size, 0) for size in layers]
    layers = [size for size in layers if size > 0]
    hidden_code = _activation("activation", activation)
    output_code = _activation("output_activation", output_activation)
    if not isinstance(direct, bool):
        raise TypeError(f"direct must be a bool, got {type(direct).__name__}.")
    if not isinstance(recurrent, bool):
        raise TypeError(f"recurrent must be a bool, got {type(recurrent).__name__}.")
    if weights not in ("zero", "random"):
        raise ValueError(f"weights must be 'zero' or 'random', got {weights!r}.")
    size = inputs + sum(layers) + outputs
    if size > _INT_MAX:
        raise ValueError(f"A network holds at most {_INT_MAX} nodes; these layers need {size}.")
    rng = np.random.default_rng(seed)

    firsts, start = [], 0  # the first node of every layer, inputs first and outputs last
    for width in [inputs] + layers + [outputs]:
        firsts.append((start, width))
        start += width
    pairs = [(firsts[k], firsts[k + 1]) for k in range(len(firsts) - 1)]
    if direct and layers:
        pairs.append((firsts[0], firsts[-1]))
    fan_in = {}
    for (_, width), (first, _) in pairs:
        fan_in[first] = fan_in.get(first, 0) + width
    sources, targets, values = [], [], []
    for (first_source, sources_width), (first_target, targets_width) in pairs:
        grid = np.arange(sources_width * targets_width)
        sources.append(first_source + grid % sources_width)
        targets.append(first_target + grid // sources_width)
        if weights == "zero":
            values.append(np.zeros(grid.size))
        else:
            values.append(rng.normal(0.0, 1.0 / math.sqrt(fan_in[first_target]), grid.size))
    codes = np.array([_CODES["linear"]] * inputs + [hidden_code] * sum(layers) + [output_code] * outputs,
                     dtype=np.int32)
    return _core._model_from_arrays(inputs, outputs, recurrent, np.zeros(size), codes,
                              np.concatenate(sources).astype(np.int32), np.concatenate(targets).astype(np.int32),
                              np.concatenate(values))
