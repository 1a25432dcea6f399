"""Model.to_onnx and Genome.to_onnx: the exported graphs checked by onnx.checker and run by
onnxruntime over random networks of both modes and every activation, compared with predict; the
graph's shape (one matrix product per level); the dtype option and the missing-package message.

How close the runtime comes to predict: a matrix product adds a node's terms in another order than
predict, and the runtime's exp and tanh differ from corvane's in the last place, so the values
are not the same bits. The comparisons allow a difference of `rtol` (1e-12 in double, 1e-4 in
float32) times the largest magnitude the output takes over the samples compared; for a single
sample that is a plain relative tolerance. A plain relative tolerance over a whole batch would
not hold: where the terms of a sum cancel to a small output, the rounding of the larger terms
shows (in random networks of 20 to 200 nodes, recurrent ones above all, up to 1 output in 100
differed by more than 1e-12 of its own magnitude). The random networks' weights shrink with their size: with
large weights a recurrent network is chaotic, and a difference of rounding grows from step to
step (up to 1.4e-12 of the output's largest magnitude at 45 nodes with weights of spread 1.5)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import corvane
from random_networks import CODES, inputs_for, random_model

RTOL = {"float64": 1e-12, "float32": 1e-4}
# The weights' spread where nothing else is said: small enough that no network here is chaotic.
SCALE = 0.5


@pytest.fixture(scope="module")
def onnx():
    return pytest.importorskip("onnx", reason="the onnx package is not installed (the extra 'onnx')")


@pytest.fixture(scope="module")
def ort(onnx):
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        # tools/tsan.sh: onnxruntime's own worker thread still copies memory that the exiting
        # interpreter frees, a report in its code that would fail the run; corvane's part of the
        # export (the network arrays) runs under ThreadSanitizer in the other tests.
        pytest.skip("onnxruntime's threads race with the interpreter's exit under ThreadSanitizer")
    runtime = pytest.importorskip("onnxruntime", reason="onnxruntime is not installed (the extra 'onnx')")
    runtime.set_default_logger_severity(3)  # errors only: no optimizer notes on the test output
    return runtime


@pytest.fixture(scope="module")
def run(onnx, ort):
    """run(network, x, dtype) -> the exported graph's output on x, after the full model check."""

    def run_model(network, x, dtype="float64"):
        proto = network.to_onnx(dtype=dtype)
        onnx.checker.check_model(proto, full_check=True)
        session = ort.InferenceSession(proto.SerializeToString(), providers=["CPUExecutionProvider"])
        return session.run(None, {"input": np.asarray(x, dtype=dtype)})[0]

    return run_model


def assert_close(got, expected, rtol):
    """Every value within rtol of the largest magnitude its output takes over the samples, or
    within the smallest normal number of got's type (float32 holds nothing of 1e-61, say)."""
    assert got.shape == expected.shape
    scale = np.abs(expected).reshape(-1, expected.shape[-1]).max(axis=0)
    with np.errstate(invalid="ignore"):  # infinity - infinity
        difference = np.abs(got.astype(np.float64) - expected)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    assert np.array_equal(got[np.isinf(expected)], expected[np.isinf(expected)])
    finite = np.isfinite(expected)
    difference = np.where(finite, np.maximum(difference - np.finfo(got.dtype).tiny, 0.0), 0.0)
    worst = np.max(difference / np.where(scale > 0, scale, 1.0), initial=0.0)
    assert worst <= rtol, "largest difference %.3g of the output's scale" % worst


def assert_matches_predict(run, network, x, dtype="float64"):
    """The whole batch at once, and the first samples (series) one by one as batches of one."""
    expected = network.predict(x)
    got = run(network, x, dtype)
    assert got.dtype == np.dtype(dtype)
    assert_close(got, expected, RTOL[dtype])
    for i in range(min(3, len(x))):
        assert_close(run(network, x[i:i + 1], dtype), expected[i:i + 1], RTOL[dtype])


MODES = [pytest.param(False, id="feed-forward"), pytest.param(True, id="recurrent")]
DTYPES = [pytest.param("float64", id="float64"), pytest.param("float32", id="float32")]

# (inputs, outputs, hidden nodes)
SIZES = [
    pytest.param((1, 1, 0), id="1-1-no-hidden"),
    pytest.param((3, 2, 0), id="3-2-no-hidden"),
    pytest.param((2, 1, 5), id="2-1-5"),
    pytest.param((4, 3, 20), id="4-3-20"),
    pytest.param((3, 2, 45), id="3-2-45"),
    pytest.param((5, 4, 191), id="200-nodes"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("recurrent", MODES)
@pytest.mark.parametrize("size", SIZES)
def test_random_networks_compute_what_predict_computes(run, size, recurrent, dtype):
    inputs, outputs, hidden = size
    # Weights shrink with the size, so that the values stay within a few orders of magnitude: with
    # large random weights a recurrent network is chaotic, and any difference of rounding (float32's
    # above all) grows from step to step, in predict's result as much as in the export's.
    scale = min(SCALE, 1.0 / np.sqrt(inputs + outputs + hidden))
    for seed in range(3):
        model = random_model(100 * seed + hidden, inputs, outputs, hidden, recurrent,
                             density=0.3 if hidden > 100 else 0.7, scale=scale)
        assert_matches_predict(run, model, inputs_for(model, seed=seed, samples=40), dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("recurrent", MODES)
@pytest.mark.parametrize("activation", list(CODES))
def test_every_activation_over_its_whole_range(run, activation, recurrent, dtype):
    # Two hidden layers' worth of nodes of one activation; inputs from tiny to far beyond the
    # range of exp, so that the sums reach sigmoid's clamp (below -709.8 it gives 5.6e-309, not 0),
    # tanh's rational and its saturation. float32 takes the inputs its range holds.
    model = random_model(3, 2, 3, 6, recurrent, codes=[CODES[activation]], scale=SCALE)
    x = inputs_for(model, seed=4, samples=7)
    small = 1e-300 if dtype == "float64" else 1e-30
    scales = np.array([small, 1e-8, 0.3, 1.0, 20.0, 400.0, 1e4])
    if recurrent:
        x = x * scales[:, None, None]
    else:
        x = np.concatenate([x * s for s in scales])
    expected = model.predict(x.astype(dtype).astype(np.float64))
    got = run(model, x, dtype)
    # Each sample (series) on its own scale: the samples differ by orders of magnitude here.
    for i in range(len(x)):
        assert_close(got[i:i + 1], expected[i:i + 1], RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_sigmoid_saturates_as_in_predict(run, dtype):
    # corvane's e^x overflows from about 709.78 on (its clamp at 709.8 only keeps the exponent in
    # range): sigmoid goes through subnormal numbers to 0, and NaN stays NaN.
    model = corvane._model_from_arrays(1, 1, False, [0.0, 0.0], [0, CODES["sigmoid"]], [0], [1], [1.0])
    x = np.array([[-700.0], [-709.0], [-709.7], [-709.79], [-710.0], [-800.0], [-np.inf], [np.nan], [np.inf],
                  [40.0]])
    expected = model.predict(x)[:, 0]
    assert expected[1] > 0 and expected[2] > 0 and expected[3] == expected[6] == 0
    got = run(model, x, dtype)[:, 0]
    if dtype == "float64":
        np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    else:
        np.testing.assert_array_equal(got, expected.astype(np.float32))


def test_a_recurrent_series_of_many_steps_runs_as_predict_runs_it(run):
    model = random_model(8, 3, 2, 10, True, scale=SCALE)
    x = inputs_for(model, seed=9, samples=3, steps=100)
    assert_matches_predict(run, model, x)
    # Each series starts from a cleared state, whatever series came before it in the batch (a
    # batch of one takes another product kernel, so the last bit may differ).
    assert_close(run(model, x[1:2]), run(model, x[[0, 1]])[1:2], 1e-14)


@pytest.mark.parametrize("recurrent", MODES)
def test_models_and_genomes_of_the_constructor_and_of_evolution(run, recurrent):
    model = corvane.Model(3, 2, 12, recurrent, seed=21)
    x = inputs_for(model, seed=2)
    assert_matches_predict(run, model, x)
    captured = []
    model.func_evolve(lambda genomes: captured.extend(genomes) or np.arange(len(genomes), dtype=np.float64),
                      pop_size=2, epochs=1, verbose=0, seed=1)
    # The first candidate is an unchanged copy of the model's network.
    assert captured[0].to_onnx().SerializeToString() == model.to_onnx().SerializeToString()
    assert_matches_predict(run, captured[1], x)
    # A network after some evolution on data.
    y = np.tanh(x.sum(axis=-1, keepdims=True)).repeat(2, axis=-1)
    model.compile(loss="mse")
    model.evolve(x, y, pop_size=10, epochs=5, verbose=0, seed=3)
    assert_matches_predict(run, model, x)


def test_batches_and_series_of_no_samples(run):
    # onnxruntime's Scan would stop the process on a series of no steps; the graph avoids it.
    for model, shape in ((random_model(1, 3, 2, 6, False), (0, 3)), (random_model(1, 3, 2, 6, True), (2, 0, 3)),
                         (random_model(1, 3, 2, 6, True), (0, 4, 3)), (random_model(1, 3, 2, 6, True), (0, 0, 3))):
        code = ("import numpy as np, onnxruntime, corvane\n"
                "model = corvane._model_from_arrays(*%r)\n"
                "session = onnxruntime.InferenceSession(model.to_onnx().SerializeToString(), "
                "providers=['CPUExecutionProvider'])\n"
                "print(session.run(None, {'input': np.zeros(%r)})[0].shape)\n"
                % (arrays_of(model), shape))
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == str(shape[:-1] + (2,))


def arrays_of(model):
    """The arguments of _model_from_arrays that rebuild `model`."""
    a = corvane._network_arrays(model)
    return (a["inputs"], a["outputs"], bool(a["recurrent"]), a["biases"].tolist(), a["activations"].tolist(),
            a["sources"].tolist(), a["targets"].tolist(), a["weights"].tolist())


def test_unknown_activation_codes_give_zero(run):
    # Node 1 (code 9) alone on its level, node 3 (code 7) beside a tanh node (2) on the next one.
    model = corvane._model_from_arrays(1, 2, False, [0.0, 1.0, -2.0, 0.5, 0.25], [0, 9, 1, 7, 0],
                                       [0, 0, 1, 1, 2], [1, 2, 2, 3, 4], [2.0, 1.0, -1.0, 3.0, 1.5])
    x = np.array([[1.0], [-3.0], [0.0]])
    expected = model.predict(x)
    got = run(model, x)
    np.testing.assert_array_equal(got[:, 0], 0.0)
    assert_close(got, expected, 1e-15)


def test_infinite_and_nan_weights_and_biases(run):
    # Each node reads the input only, so no infinite or NaN value reaches another node's product.
    inf, nan = float("inf"), float("nan")
    model = corvane._model_from_arrays(1, 4, False, [0.0, nan, 0.5, inf, -inf],
                                       [0, CODES["linear"], CODES["linear"], CODES["relu"], CODES["sigmoid"]],
                                       [0, 0, 0, 0], [1, 2, 3, 4], [1.0, -inf, -2.0, nan])
    x = np.array([[1.0], [0.0], [-1.0], [1e308]])
    np.testing.assert_array_equal(run(model, x), model.predict(x))


def test_a_connection_left_from_recurrent_mode_takes_no_part(run):
    # A backward connection (3 -> 2) in a network switched to feed-forward: predict ignores it.
    model = corvane._model_from_arrays(1, 1, True, [0.0, 0.5, -0.25, 0.75], [0, 1, 0, 3], [0, 0, 1, 2, 3],
                                       [1, 2, 2, 3, 2], [1.5, -2.0, 0.5, 1.25, 3.0])
    model.recurrent = False
    x = np.linspace(-3, 3, 7)[:, None]
    assert_close(run(model, x), model.predict(x), 1e-12)


def ops(graph):
    """The operator types of a graph and of the graphs inside its nodes, in order."""
    found = []
    for node in graph.node:
        found.append(node.op_type)
        for attribute in node.attribute:
            if attribute.g.node:
                found += ops(attribute.g)
    return found


# (recurrent, levels): nodes 0-1 inputs; 2 and 3 read the inputs (level 1); 4 reads 2 (level 2);
# 5 reads the inputs only (level 1), 6 reads 4 and 5 (level 3); 7 reads nothing below it (level 1).
LEVELS = [pytest.param(False, id="feed-forward"), pytest.param(True, id="recurrent")]


@pytest.mark.parametrize("recurrent", LEVELS)
def test_one_matrix_product_per_level(onnx, run, recurrent):
    forward = [(0, 2), (1, 2), (1, 3), (2, 4), (0, 5), (4, 6), (5, 6)]
    backward = [(6, 2), (7, 7), (4, 3)] if recurrent else []
    pairs = forward + backward
    model = corvane._model_from_arrays(2, 2, recurrent, [0.0, 0.0, 0.1, -0.2, 0.3, 0.4, -0.5, 0.6],
                                       [0, 0, 0, 1, 2, 3, 0, 1], [s for s, _ in pairs], [t for _, t in pairs],
                                       [0.5 + 0.25 * i for i in range(len(pairs))])
    proto = model.to_onnx()
    found = ops(proto.graph)
    # Three levels, each one product with its bias; a recurrent step adds one product of the
    # previous step's values. Level 1 holds nodes 2, 3, 5 and 7; node 7 reads no node below it.
    assert found.count("Gemm") == 3 + recurrent
    assert found.count("MatMul") == 0
    assert ("Scan" in found) == recurrent
    assert proto.graph.input[0].name == "input" and proto.graph.output[0].name == "output"
    dims = [[d.dim_param or d.dim_value for d in value.type.tensor_type.shape.dim]
            for value in (proto.graph.input[0], proto.graph.output[0])]
    assert dims == ([["batch", "steps", 2], ["batch", "steps", 2]] if recurrent else [["batch", 2], ["batch", 2]])
    assert "in 3 levels" in proto.graph.doc_string
    x = inputs_for(model, seed=1)
    assert_close(run(model, x), model.predict(x), 1e-12)


def test_a_level_without_products(onnx, run):
    # No node reads another: the outputs are their biases' activations, with no product at all.
    model = corvane._model_from_arrays(2, 2, False, [0.0, 0.0, 0.5, -3.0], [0, 0, 0, 1], [], [], [])
    assert "Gemm" not in ops(model.to_onnx().graph)
    x = np.zeros((4, 2))
    assert_close(run(model, x), model.predict(x), 1e-15)


@pytest.mark.parametrize("dtype, element", [
    pytest.param("float64", "DOUBLE", id="str-float64"),
    pytest.param("float32", "FLOAT", id="str-float32"),
    pytest.param(np.float64, "DOUBLE", id="numpy-float64"),
    pytest.param(np.float32, "FLOAT", id="numpy-float32"),
    pytest.param(np.dtype("float32"), "FLOAT", id="dtype-float32"),
    pytest.param(np.dtype("<f8"), "DOUBLE", id="dtype-f8"),
    pytest.param(float, "DOUBLE", id="python-float"),
])
def test_the_precision_is_chosen_by_dtype(onnx, dtype, element):
    proto = corvane.Model(2, 1, 4, seed=1).to_onnx(dtype=dtype)
    want = getattr(onnx.TensorProto, element)
    assert proto.graph.input[0].type.tensor_type.elem_type == want
    assert proto.graph.output[0].type.tensor_type.elem_type == want
    assert {t.data_type for t in proto.graph.initializer if t.data_type in (1, 11)} == {want}


def test_the_default_is_double_precision(onnx):
    model = corvane.Model(2, 1, 4, seed=1)
    assert model.to_onnx().SerializeToString() == model.to_onnx(dtype="float64").SerializeToString()


TEXT = "to_onnx() argument 'dtype' must be 'float64' or 'float32'"
DTYPE_ERRORS = [
    ("none", None, TypeError, TEXT + " (a str, a NumPy dtype or a NumPy float type), not NoneType."),
    ("int", 32, TypeError, TEXT + " (a str, a NumPy dtype or a NumPy float type), not int."),
    ("bytes", b"float32", TypeError, TEXT + " (a str, a NumPy dtype or a NumPy float type), not bytes."),
    ("half", "float16", ValueError, TEXT + ", not 'float16'."),
    ("alias", "double", ValueError, TEXT + ", not 'double'."),
    ("upper", "FLOAT32", ValueError, TEXT + ", not 'FLOAT32'."),
    ("numpy-int", np.int32, ValueError, TEXT + ", not int32."),
    ("numpy-half", np.float16, ValueError, TEXT + ", not float16."),
    ("big-endian", np.dtype(">f8"), ValueError, TEXT + ", not dtype('>f8')."),
    ("dtype-int", np.dtype("int64"), ValueError, TEXT + ", not dtype('int64')."),
]


@pytest.mark.parametrize("dtype, error, message", [case[1:] for case in DTYPE_ERRORS],
                         ids=[case[0] for case in DTYPE_ERRORS])
def test_other_dtypes_are_refused(dtype, error, message):
    # Checked before the onnx package is imported: the same errors without it.
    for network in (corvane.Model(2, 1, seed=1), corvane.Genome(2, 1)):
        with pytest.raises(error) as raised:
            network.to_onnx(dtype=dtype)
        assert str(raised.value) == message


def test_dtype_is_keyword_only_and_a_network_is_needed(onnx):
    with pytest.raises(TypeError):
        corvane.Model(2, 1, seed=1).to_onnx("float32")
    with pytest.raises(ValueError, match=r"^A network of 0 nodes with 2 inputs and 1 outputs cannot be exported "
                                         r"to ONNX\.$"):
        corvane.Genome(2, 1).to_onnx()


def test_without_the_onnx_package_the_error_names_the_extra():
    # A fresh interpreter in which importing onnx fails; importing corvane does not import it.
    script = """
import sys
sys.modules["onnx"] = None
import corvane
model = corvane.Model(2, 1, seed=1)
assert "onnxruntime" not in sys.modules
try:
    model.to_onnx()
except ImportError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("to_onnx() needs the onnx package, which is not installed: install corvane's onnx "
                             "extra (pip install 'corvane[onnx]', which brings onnx and onnxruntime) or "
                             "pip install onnx.\n")
