"""Model.to_c and Genome.to_c: the generated C compiled with the system compiler, run over random
networks and compared with predict; the name checks; clean compiles as C and as C++."""

import shutil
import subprocess

import numpy as np
import pytest

import corvane
from random_networks import CODES, inputs_for, random_model

CC = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
CXX = shutil.which("g++") or shutil.which("c++") or shutil.which("clang++")
needs_cc = pytest.mark.skipif(CC is None, reason="no C compiler (cc, gcc or clang) on PATH")
needs_cxx = pytest.mark.skipif(CXX is None, reason="no C++ compiler (g++, c++ or clang++) on PATH")

STRICT = ["-Wall", "-Wextra", "-pedantic", "-Werror"]
# No fused multiply-add, as the core is built (GCC's ISO modes default to it; Clang's do not).
FLAGS = ["-ffp-contract=off"]

# Reads "series steps" and then series * steps rows of inputs; prints each step's outputs with
# %.17g, one row per line. A recurrent network is cleared at the start of every series, in a
# state allocated by its size in bytes.
DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include "net.c"

int main(void)
{
    double input[INPUTS], output[OUTPUTS];
    int series, steps, s, t, i;
#if RECURRENT
    net_state *state = (net_state *)malloc(net_state_size());
    if (state == NULL) return 2;
#endif
    if (scanf("%d %d", &series, &steps) != 2) return 1;
    for (s = 0; s < series; ++s) {
#if RECURRENT
        net_clear(state);
#endif
        for (t = 0; t < steps; ++t) {
            for (i = 0; i < INPUTS; ++i)
                if (scanf("%lf", &input[i]) != 1) return 1;
#if RECURRENT
            net_predict(state, input, output);
#else
            net_predict(input, output);
#endif
            for (i = 0; i < OUTPUTS; ++i) printf(i ? " %.17g" : "%.17g", output[i]);
            printf("\n");
        }
    }
#if RECURRENT
    free(state);
#endif
    return 0;
}
"""


def run_c(tmp_path, model, x):
    """The outputs of the model's C export on x (samples, inputs), or (series, steps, inputs) for a
    recurrent model."""
    (tmp_path / "net.c").write_text(model.to_c("net"))
    (tmp_path / "driver.c").write_text(DRIVER)
    exe = tmp_path / "driver"
    subprocess.run([CC, "-std=c99", "-O2", *FLAGS, "-o", str(exe), "-DINPUTS=%d" % model.inputs,
                    "-DOUTPUTS=%d" % model.outputs, "-DRECURRENT=%d" % model.recurrent, str(tmp_path / "driver.c"),
                    "-lm"], check=True, cwd=tmp_path, capture_output=True, text=True)
    grid = x if x.ndim == 3 else x[:, None, :]
    lines = ["%d %d" % grid.shape[:2]] + [" ".join(map(repr, row)) for row in grid.reshape(-1, grid.shape[2]).tolist()]
    run = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    values = np.array([[float(v) for v in line.split()] for line in run.stdout.splitlines()])
    return values.reshape(x.shape[:-1] + (model.outputs,))


def assert_matches_predict(tmp_path, model, x, exact=False):
    expected = model.predict(x)
    if exact:
        np.testing.assert_array_equal(run_c(tmp_path, model, x), expected)
    else:
        np.testing.assert_allclose(run_c(tmp_path, model, x), expected, rtol=1e-12, atol=0)


MODES = [pytest.param(False, id="feed-forward"), pytest.param(True, id="recurrent")]

# (inputs, outputs, hidden nodes)
SIZES = [
    pytest.param((1, 1, 0), id="1-1-no-hidden"),
    pytest.param((3, 2, 0), id="3-2-no-hidden"),
    pytest.param((2, 1, 5), id="2-1-5"),
    pytest.param((4, 3, 20), id="4-3-20"),
    pytest.param((5, 4, 191), id="200-nodes"),
]


@needs_cc
@pytest.mark.parametrize("recurrent", MODES)
@pytest.mark.parametrize("size", SIZES)
def test_random_networks_compute_what_predict_computes(tmp_path, size, recurrent):
    inputs, outputs, hidden = size
    model = random_model(11 + hidden, inputs, outputs, hidden, recurrent, density=0.3 if hidden > 100 else 0.7)
    # Recurrent: several series of several steps, each from a cleared state, as predict runs a 3-D array.
    assert_matches_predict(tmp_path, model, inputs_for(model, seed=hidden))


@needs_cc
@pytest.mark.parametrize("recurrent", MODES)
@pytest.mark.parametrize("activation", list(CODES))
def test_every_activation_over_its_whole_range(tmp_path, activation, recurrent):
    # Two hidden layers' worth of nodes of one activation; inputs from tiny to saturating and
    # beyond the range of exp, so that the sums reach the clamps, the polynomial and the rational.
    model = random_model(3, 2, 3, 6, recurrent, codes=[CODES[activation]])
    x = inputs_for(model, seed=4)
    scales = np.array([1e-300, 1e-8, 0.3, 1.0, 20.0, 400.0, 1e4])
    if recurrent:
        x = x * scales[:, None, None][: x.shape[0]]
    else:
        x = np.concatenate([x * s for s in scales])
    # The export writes out corvane's own exp and tanh, so without fused operations the results
    # are the same bits (the C library's functions would differ in the last places).
    assert_matches_predict(tmp_path, model, x, exact=True)


@needs_cc
def test_a_recurrent_series_of_many_steps_runs_as_predict_runs_it(tmp_path):
    model = random_model(8, 3, 2, 10, True)
    assert_matches_predict(tmp_path, model, inputs_for(model, seed=9, samples=2, steps=100))


@needs_cc
@pytest.mark.parametrize("recurrent", MODES)
def test_models_and_genomes_of_the_constructor_and_of_evolution(tmp_path, recurrent):
    model = corvane.Model(3, 2, 12, recurrent, seed=21)
    assert_matches_predict(tmp_path, model, inputs_for(model, seed=2))
    captured = []
    model.func_evolve(lambda genomes: captured.extend(genomes) or np.arange(len(genomes), dtype=np.float64),
                      pop_size=2, epochs=1, verbose=0, seed=1)
    # The first candidate is an unchanged copy of the model's network.
    assert captured[0].to_c("net") == model.to_c("net")
    assert_matches_predict(tmp_path, captured[1], inputs_for(model, seed=3))


@needs_cc
def test_weights_and_biases_read_back_exactly(tmp_path):
    # Linear nodes pass extreme values through: any digit lost in printing shows in the outputs.
    extremes = [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308 / 4, 0.1, 1 / 3, -2.0 ** -1074, 1e22 + 2 ** 22]
    k = len(extremes)
    model = corvane._model_from_arrays(1, k, False, [0.0] + extremes, [0] + [CODES["linear"]] * k, [0] * k,
                                       list(range(1, k + 1)), extremes[::-1])
    x = np.array([[1.0], [3.0], [-0.5], [0.0]])
    np.testing.assert_array_equal(run_c(tmp_path, model, x), model.predict(x))


@needs_cc
def test_infinite_and_nan_weights_and_biases(tmp_path):
    inf, nan = float("inf"), float("nan")
    model = corvane._model_from_arrays(1, 3, False, [0.0, nan, 0.5, inf], [0, 3, 3, 2], [0, 0, 0], [1, 2, 3],
                                       [1.0, -inf, -2.0])
    source = model.to_c("net")
    assert "NAN + 1.0 * v[0]" in source and "0.5 - HUGE_VAL * v[0]" in source and "net_relu(HUGE_VAL - 2.0" in source
    x = np.array([[1.0], [0.0], [-1.0], [1e308]])
    np.testing.assert_array_equal(run_c(tmp_path, model, x), model.predict(x))


@needs_cc
def test_a_connection_left_from_recurrent_mode_takes_no_part(tmp_path):
    # A backward connection (3 -> 2) in a network switched to feed-forward: predict ignores it.
    model = corvane._model_from_arrays(1, 1, True, [0.0, 0.5, -0.25, 0.75], [0, 1, 0, 3], [0, 0, 1, 2, 3],
                                       [1, 2, 2, 3, 2], [1.5, -2.0, 0.5, 1.25, 3.0])
    model.recurrent = False
    source = model.to_c("net")
    assert "v[3]" not in source.split("v[2] =")[1].split(";")[0]
    assert_matches_predict(tmp_path, model, np.linspace(-3, 3, 7)[:, None])


NAME_ERRORS = [
    ("int", 5, TypeError, "to_c() argument 'name' must be str, not int"),
    ("bytes", b"net", TypeError, "to_c() argument 'name' must be str, not bytes"),
    ("none", None, TypeError, "to_c() argument 'name' must be str, not NoneType"),
    ("empty", "", ValueError, "The name '' is not a C identifier: it must be a letter or underscore followed by "
                              "letters, digits and underscores (ASCII)."),
    ("digit_first", "2net", ValueError, "The name '2net' is not a C identifier: it must be a letter or underscore "
                                        "followed by letters, digits and underscores (ASCII)."),
    ("dash", "my-net", ValueError, "The name 'my-net' is not a C identifier: it must be a letter or underscore "
                                   "followed by letters, digits and underscores (ASCII)."),
    ("space_after", "net ", ValueError, "The name 'net ' is not a C identifier: it must be a letter or underscore "
                                        "followed by letters, digits and underscores (ASCII)."),
    ("newline_after", "net\n", ValueError, "The name 'net\\n' is not a C identifier: it must be a letter or "
                                           "underscore followed by letters, digits and underscores (ASCII)."),
    ("non_ascii", "réseau", ValueError, "The name 'réseau' is not a C identifier: it must be a letter or "
                                        "underscore followed by letters, digits and underscores (ASCII)."),
    ("keyword", "int", ValueError, "The name 'int' is a C keyword."),
    ("keyword_c99", "restrict", ValueError, "The name 'restrict' is a C keyword."),
    ("keyword_c11", "_Static_assert", ValueError, "The name '_Static_assert' is a C keyword."),
]


@pytest.mark.parametrize("name, error, message", [case[1:] for case in NAME_ERRORS],
                         ids=[case[0] for case in NAME_ERRORS])
def test_names_that_are_no_c_identifier_are_refused(name, error, message):
    for network in (corvane.Model(2, 1, seed=1), corvane.Genome(2, 1)):
        with pytest.raises(error) as raised:
            network.to_c(name)
        assert str(raised.value) == message


def test_the_name_is_taken_by_keyword_and_a_network_is_needed():
    model = corvane.Model(2, 1, seed=1)
    assert model.to_c(name="_Net2") == model.to_c("_Net2")
    # The name is put in once: a name holding the generator's placeholder word stays as given.
    source = model.to_c("MY_NAME")
    assert "/* MY_NAME: a feed-forward network" in source and "void MY_NAME_predict(const double *input" in source
    assert "MY_MY_" not in source
    with pytest.raises(TypeError):
        model.to_c()
    with pytest.raises(ValueError, match=r"^A network of 0 nodes with 2 inputs and 1 outputs cannot be exported to C\.$"):
        corvane.Genome(2, 1).to_c("net")


@pytest.mark.parametrize("recurrent", MODES)
def test_the_header_names_the_counts_mode_and_call(recurrent):
    model = corvane._model_from_arrays(2, 1, recurrent, [0.0, 0.0, 0.5, -1.0, 0.25], [0, 0, 1, 2, 0],
                                       [0, 1, 2, 3], [2, 3, 4, 4], [1.0, -1.0, 2.0, 0.5])
    source = model.to_c("tiny")
    header = source.split("*/")[0]
    mode = "recurrent" if recurrent else "feed-forward"
    assert "tiny: a %s network" % mode in header
    assert "2 inputs, 1 output, 5 nodes (2 hidden), 4 connections." in header
    assert "Activations: sigmoid, tanh, relu." in header
    call = "tiny_predict(&state, input, output);" if recurrent else "tiny_predict(input, output);"
    assert call in header
    assert ("tiny_clear(&state);" in header) == recurrent
    # One line per computed node, each its sum in full.
    assert "    v[2] = tiny_tanh(0.5 + 1.0 * v[0]);" in source
    assert "    v[4] = tiny_sigmoid(0.25 + 2.0 * v[2] + 0.5 * v[3]);" in source
    assert "    v[3] = tiny_relu(-1.0 - 1.0 * v[1]);" in source


def compile_source(compiler, flags, tmp_path, source, suffix):
    path = tmp_path / ("net" + suffix)
    path.write_text(source)
    return subprocess.run([compiler, *flags, "-c", "-o", str(tmp_path / "net.o"), str(path)], capture_output=True,
                          text=True)


def warning_networks():
    """Networks that together use every activation and both modes, and one with no hidden node."""
    yield "mixed-ff", random_model(1, 3, 2, 8, False)
    yield "mixed-recurrent", random_model(2, 3, 2, 8, True)
    yield "no-hidden", random_model(3, 2, 1, 0, False, codes=[CODES["linear"]])
    yield "no-hidden-recurrent", random_model(3, 2, 1, 0, True, codes=[CODES["relu"]])
    yield "unknown-code", corvane._model_from_arrays(1, 1, False, [0.0, 1.0], [0, 9], [0], [1], [2.0])


COMPILES = [
    pytest.param("C", ["-std=c99"] + STRICT, ".c", marks=needs_cc, id="c99"),
    pytest.param("C", ["-std=c11", "-Wshadow", "-Wconversion", "-Wmissing-prototypes"] + STRICT, ".c",
                 marks=needs_cc, id="c11-more-warnings"),
    pytest.param("C++", ["-x", "c++"] + STRICT, ".cpp", marks=needs_cxx, id="c++"),
]


@pytest.mark.parametrize("language, flags, suffix", COMPILES)
def test_the_source_compiles_without_warnings(tmp_path, language, flags, suffix):
    compiler = CC if language == "C" else CXX
    for label, model in warning_networks():
        run = compile_source(compiler, flags, tmp_path, model.to_c("net"), suffix)
        assert run.returncode == 0, "%s: %s" % (label, run.stderr)


@needs_cc
def test_two_networks_share_one_translation_unit(tmp_path):
    # The helpers carry the network's name, so two exports can be compiled together.
    source = random_model(1, 2, 1, 3, False).to_c("first") + random_model(2, 2, 1, 3, True).to_c("second")
    run = compile_source(CC, ["-std=c99"] + STRICT, tmp_path, source, ".c")
    assert run.returncode == 0, run.stderr
