"""Random networks and inputs for the tests of the exports (C source, ONNX): built through the
network arrays, so that their size, mode, activations and weights are chosen exactly."""

import numpy as np

import corvane

CODES = {name: code for code, name in enumerate(corvane._activation_names)}


def random_model(seed, inputs, outputs, hidden, recurrent, codes=None, density=0.7, scale=1.5):
    """A model of random biases, weights and connections (a share `density` of the pairs a pass
    reads: forward ones, and in recurrent mode backward and self ones too); every computed node
    takes one of `codes` (all four by default); weights of normal spread `scale`."""
    rng = np.random.default_rng(seed)
    n = inputs + hidden + outputs
    codes = list(CODES.values()) if codes is None else codes
    activations = [0] * inputs + [int(rng.choice(codes)) for _ in range(n - inputs)]
    pairs = [(s, t) for s in range(n) for t in range(inputs, n) if (recurrent or s < t) and rng.random() < density]
    return corvane._model_from_arrays(inputs, outputs, recurrent, rng.normal(size=n), activations,
                                      [s for s, _ in pairs], [t for _, t in pairs],
                                      rng.normal(size=len(pairs)) * scale)


def inputs_for(network, seed, samples=6, steps=5, scale=2.0):
    """Normal inputs of spread `scale`: (samples, inputs), or (samples, steps, inputs) for a
    recurrent network."""
    rng = np.random.default_rng(seed)
    shape = (samples, steps, network.inputs) if network.recurrent else (samples, network.inputs)
    return rng.normal(size=shape) * scale
