"""The scikit-learn estimators: scikit-learn's own estimator checks, the parameters and their
errors, the shapes and the class handling, seeds, and the use in pipelines, grid searches and
cross-validation."""
import copy
import inspect
import os
import pickle
import struct

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

import corvane  # noqa: E402
from corvane.sklearn import EvolutionClassifier, EvolutionRegressor  # noqa: E402

SANITIZED = os.environ.get("CORVANE_SANITIZED") == "1"
skip_if_sanitized = pytest.mark.skipif(SANITIZED, reason="hundreds of fits; the unit tests cover the module there")

RNG = np.random.default_rng(3)
X = RNG.normal(size=(40, 3))
Y_REG = X @ np.array([0.5, -0.25, 0.1]) + 0.2
Y_CLS = np.where(X[:, 0] > 0.3, 2, np.where(X[:, 1] > 0, 1, 0))
SMALL = dict(pop_size=10, epochs=5, random_state=0)
EVOLVE = dict(method="evolve", pop_size=10)


@skip_if_sanitized
@pytest.mark.parametrize("estimator", [EvolutionRegressor(), EvolutionClassifier()], ids=["regressor", "classifier"])
def test_passes_scikit_learns_estimator_checks(estimator):
    # With the default parameters, as users get them: the checks also ask for a good score on
    # easy data (R^2 above 0.5, accuracy above 0.83).
    check_estimator(estimator)


# --- errors, before any work --------------------------------------------------------------------

def with_value(array, row, column, value):
    changed = np.array(array, dtype=float)
    changed[row, column] = value
    return changed


DATA_ERRORS = [
    ("nan-in-X", EvolutionRegressor, with_value(X, 3, 1, np.nan), Y_REG, "Input X contains NaN"),
    ("inf-in-X", EvolutionClassifier, with_value(X, 0, 0, np.inf), Y_CLS, "Input X contains infinity"),
    ("nan-in-y", EvolutionRegressor, X, with_value(Y_REG[:, None], 5, 0, np.nan)[:, 0], "Input y contains NaN"),
    ("inf-in-2d-y", EvolutionRegressor, X, with_value(Y_REG[:, None], 5, 0, -np.inf), "Input y contains infinity"),
    ("X-1d", EvolutionRegressor, X[:, 0], Y_REG, "Expected 2D array, got 1D array"),
    ("X-3d", EvolutionClassifier, X.reshape(40, 3, 1), Y_CLS, "Found array with dim 3"),
    ("y-3d", EvolutionRegressor, X, Y_REG.reshape(40, 1, 1), "dim 3"),
    ("y-too-short", EvolutionRegressor, X, Y_REG[:-1], "inconsistent numbers of samples"),
    ("no-samples", EvolutionClassifier, X[:0], Y_CLS[:0], "0 sample"),
    ("no-features", EvolutionRegressor, X[:, :0], Y_REG, "0 feature"),
    ("one-class", EvolutionClassifier, X, np.full(40, "b"), r"y holds only 1 class \('b'\); a classifier needs at least 2"),
    ("continuous-labels", EvolutionClassifier, X, Y_REG, "Unknown label type"),
    ("mixed-labels", EvolutionClassifier, X[:4], np.array([1, "a", 2, "b"], dtype=object), "Unknown label type"),
]


@pytest.mark.parametrize("make, x, y, message", [case[1:] for case in DATA_ERRORS], ids=[c[0] for c in DATA_ERRORS])
def test_bad_data_is_refused_with_value_error(make, x, y, message):
    with pytest.raises(ValueError, match=message):
        make(**SMALL).fit(x, y)


PARAMETER_ERRORS = [
    ("hidden", -1, ValueError, "hidden must be at least 0, got -1."),
    ("hidden", 1.5, TypeError, "hidden must be an int, got float."),
    ("recurrent", 1, TypeError, "recurrent must be a bool, got int."),
    ("pop_size", 0, ValueError, "pop_size must be at least 1, got 0."),
    ("pop_size", True, TypeError, "pop_size must be an int, got bool."),
    ("epochs", -1, ValueError, "epochs must be at least 0, got -1."),
    ("batch_size", 0, ValueError, "batch_size must be -1 (one batch of all samples) or at least 1, got 0."),
    ("batch_size", -2, ValueError, "batch_size must be -1 (one batch of all samples) or at least 1, got -2."),
    ("batch_size", "32", TypeError, "batch_size must be None or an int, got str."),
    ("method", "evolution", ValueError, "method must be 'fit' or 'evolve', got 'evolution'."),
    ("method", None, TypeError, "method must be a str, got NoneType."),
    ("learning_rate", 0.0, ValueError, "learning_rate must be a finite number above 0, got 0.0."),
    ("learning_rate", float("nan"), ValueError, "learning_rate must be a finite number above 0, got nan."),
    ("learning_rate", "0.1", TypeError, "learning_rate must be a float, got str."),
    ("l2", -0.5, ValueError, "l2 must be 'auto' or a finite number not below 0, got -0.5."),
    ("l2", float("inf"), ValueError, "l2 must be 'auto' or a finite number not below 0, got inf."),
    ("l2", "Auto", ValueError, "l2 must be 'auto' or a finite number not below 0, got 'Auto'."),
    ("l2", None, TypeError, "l2 must be 'auto' or a float, got NoneType."),
    ("loss", "MSE", ValueError, "loss must be one of 'mse', 'mae', 'mape', 'binary_crossentropy', got 'MSE'."),
    ("loss", 1, TypeError, "loss must be None or a str, got int."),
    ("metrics", "mae", TypeError, "metrics must be a list or tuple of names such as ('mae',), got str."),
    ("metrics", ("mae", "rmse"), ValueError,
     "each of metrics must be one of 'mse', 'mae', 'mape', 'binary_crossentropy', got 'rmse'."),
    ("epochs", 1.0, TypeError, "epochs must be None or an int, got float."),
    ("validation_fraction", 1.0, ValueError, "validation_fraction must be above 0 and below 1, got 1.0."),
    ("validation_fraction", 0, ValueError, "validation_fraction must be above 0 and below 1, got 0."),
    ("validation_fraction", "0.1", TypeError, "validation_fraction must be None or a float, got str."),
    ("workers", 0, ValueError, "workers must be at least 1, got 0."),
    ("random_state", -1, ValueError, "random_state must not be negative, got -1."),
    ("random_state", "seed", TypeError, "random_state must be None, an int, a numpy.random.RandomState or a "
                                        "numpy.random.Generator, got str."),
    ("verbose", None, TypeError, "verbose must be an int, got NoneType."),
    # Beyond what the compiled model counts in (a C int): refused by name, not by an OverflowError.
    ("hidden", 2**31, ValueError, "hidden must be at most 2147483647, got 2147483648."),
    ("pop_size", 2**31, ValueError, "pop_size must be at most 2147483647, got 2147483648."),
    ("epochs", 2**63, ValueError, "epochs must be at most 2147483647, got 9223372036854775808."),
    ("batch_size", 2**31, ValueError, "batch_size must be at most 2147483647, got 2147483648."),
    ("verbose", 2**31, ValueError, "verbose must be between -2147483648 and 2147483647, got 2147483648."),
    ("verbose", -2**31 - 1, ValueError, "verbose must be between -2147483648 and 2147483647, got -2147483649."),
]


@pytest.mark.parametrize("make", [EvolutionRegressor, EvolutionClassifier], ids=["regressor", "classifier"])
@pytest.mark.parametrize("name, value, kind, message", PARAMETER_ERRORS,
                         ids=[f"{case[0]}={case[1]!r}" for case in PARAMETER_ERRORS])
def test_parameters_out_of_range_are_refused_by_name(make, name, value, kind, message):
    estimator = make(**{**SMALL, name: value})  # __init__ and set_params take anything
    assert estimator.get_params()[name] is value
    # The parameters are checked before the data: these data are bad too.
    with pytest.raises(kind) as raised:
        estimator.fit(X[:, 0], None)
    assert str(raised.value) == message


@pytest.mark.parametrize("make", [EvolutionRegressor, EvolutionClassifier], ids=["regressor", "classifier"])
@pytest.mark.parametrize("method", ["fit", "evolve"])
def test_hidden_that_overflows_the_node_count_is_refused_by_name(make, method):
    # Within a C int alone, but not with the data's 3 inputs and the outputs added.
    estimator = make(**{**SMALL, "method": method, "hidden": 2**31 - 3})
    y = Y_REG if make is EvolutionRegressor else Y_REG > np.median(Y_REG)
    with pytest.raises(ValueError, match=r"^hidden must be at most 214748364\d for data of 3 features and \d outputs "
                                         r"\(a network holds at most 2147483647 nodes\), got 2147483645\.$"):
        estimator.fit(X, y)
    assert not hasattr(estimator, "model_")


def test_validation_fraction_that_leaves_no_training_sample():
    with pytest.raises(ValueError, match=r"validation_fraction=0.5 of 1 samples leaves no sample to train on"):
        EvolutionRegressor(validation_fraction=0.5, **SMALL).fit(X[:1], Y_REG[:1])


def test_failed_fit_leaves_the_fitted_estimator_as_it_was():
    estimator = EvolutionRegressor(**SMALL).fit(X, Y_REG)
    before = dict(estimator.__dict__)
    predictions = estimator.predict(X)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        estimator.fit(with_value(X[:, :2], 0, 0, np.nan), Y_REG)
    assert estimator.__dict__ == before
    assert estimator.n_features_in_ == 3
    np.testing.assert_array_equal(estimator.predict(X), predictions)


def test_callbacks_are_passed_to_fit_and_evolve():
    from corvane.callbacks import Callback

    class EpochsSeen(Callback):
        def __init__(self):
            super().__init__()
            self.epochs = []

        def on_epoch_end(self, epoch, logs=None):
            self.epochs.append((epoch, sorted(logs)))

    seen = EpochsSeen()
    for method in ("fit", "evolve"):
        seen.epochs.clear()
        EvolutionRegressor(method=method, callbacks=[seen], pop_size=10, epochs=3, validation_fraction=0.25,
                           random_state=0).fit(X, Y_REG)
        # With the hidden layer size chosen by trial, only the last training runs the callbacks.
        assert seen.epochs == [(epoch, ["loss", "val_loss"]) for epoch in range(3)]


def documented(docstring, section):
    """The names listed in a numpydoc section ("Parameters", "Attributes") of a docstring."""
    lines = inspect.cleandoc(docstring).splitlines()
    start = lines.index(section) + 2  # after the title and its underline
    names = []
    for line in lines[start:]:
        if line and not line.startswith(" ") and " : " not in line:
            break  # the next section's title
        if " : " in line and not line.startswith(" "):
            names.append(line.split(" : ")[0])
    return names


@pytest.mark.parametrize("make, own_attributes", [
    (EvolutionRegressor, ["n_outputs_"]),
    (EvolutionClassifier, ["classes_"]),
], ids=["regressor", "classifier"])
def test_help_lists_every_parameter_and_fitted_attribute_once(make, own_attributes):
    doc = make.__doc__
    assert sorted(documented(doc, "Parameters")) == sorted(make().get_params())
    assert sorted(documented(doc, "Attributes")) == sorted(
        ["model_", "history_", "n_features_in_", "feature_names_in_"] + own_attributes)
    assert "Notes" in inspect.cleandoc(doc).splitlines()


# --- the regressor --------------------------------------------------------------------------------

@pytest.mark.parametrize("y, shape, outputs", [
    (Y_REG, (40,), 1),
    (Y_REG[:, None], (40, 1), 1),
    (np.column_stack([Y_REG, -Y_REG, 2 * Y_REG]), (40, 3), 3),
], ids=["1d", "one-column", "three-columns"])
def test_regressor_predictions_follow_the_shape_of_y(y, shape, outputs):
    estimator = EvolutionRegressor(**SMALL).fit(X, y)
    assert estimator.model_.inputs == 3 and estimator.model_.outputs == outputs
    assert estimator.n_outputs_ == outputs
    prediction = estimator.predict(X)
    assert prediction.shape == shape
    np.testing.assert_array_equal(prediction.reshape(40, outputs), estimator.model_.predict(X))


@pytest.mark.parametrize("method", ["fit", "evolve"])
def test_model_starts_with_the_hidden_nodes_and_history_holds_every_key(method):
    estimator = EvolutionRegressor(method=method, hidden=4, epochs=0, random_state=1).fit(X, Y_REG)
    assert estimator.model_.size == 3 + 1 + 4
    estimator = EvolutionRegressor(method=method, pop_size=10, epochs=6, metrics=("mae", "mape"),
                                   validation_fraction=0.25, random_state=1).fit(X, Y_REG)
    assert list(estimator.history_) == ["loss", "mae", "mape", "val_loss", "val_mae", "val_mape"]
    assert all(len(values) == 6 for values in estimator.history_.values())


RELU, SIGMOID, LINEAR = (corvane._activation_names.index(name) for name in ("relu", "sigmoid", "linear"))


@pytest.mark.parametrize("make, y, outputs, output_code", [
    (EvolutionRegressor, Y_REG, 1, LINEAR),
    (EvolutionClassifier, Y_CLS > 0, 1, SIGMOID),
    (EvolutionClassifier, Y_CLS, 3, SIGMOID),
], ids=["regressor", "binary", "three-classes"])
def test_fit_starts_from_a_layered_network(make, y, outputs, output_code):
    # inputs -> 5 relu nodes -> outputs, every input straight to every output (starting at 0), no
    # other connection; epochs=0 leaves the start as it is.
    estimator = make(hidden=5, epochs=0, random_state=0).fit(X, y)
    arrays = corvane._network_arrays(estimator.model_)
    hidden, output = range(3, 8), range(8, 8 + outputs)
    assert list(arrays["activations"]) == [LINEAR] * 3 + [RELU] * 5 + [output_code] * outputs
    np.testing.assert_array_equal(arrays["biases"], 0.0)
    pairs = {(s, t): w for s, t, w in zip(arrays["sources"], arrays["targets"], arrays["weights"])}
    expected = ({(i, h) for i in range(3) for h in hidden} | {(i, o) for i in range(3) for o in output}
                | {(h, o) for h in hidden for o in output})
    assert set(pairs) == expected
    assert all(pairs[(i, o)] == 0.0 for i in range(3) for o in output)
    assert all(pairs[(i, h)] != 0.0 for i in range(3) for h in hidden)


def test_fit_with_hidden_none_keeps_the_size_that_does_best_on_held_back_rows():
    # A straight line needs no hidden layer; a product of two inputs does: on it the layered
    # network without hidden nodes is a linear model and cannot follow. The line has a little
    # noise, as data have: on an exact line the penalty of l2="auto" (which shrinks the few
    # weights of the linear model more than the many of a larger one) is all the held-back loss
    # there is, and without the penalty the linear model is kept there too.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 2))
    line = x @ [1.0, -0.5]
    linear = EvolutionRegressor(random_state=0).fit(x, line + 0.1 * rng.normal(size=300))
    exact = EvolutionRegressor(random_state=0, l2=0.0).fit(x, line)
    product = EvolutionRegressor(random_state=0).fit(x, x[:, 0] * x[:, 1])
    assert linear.model_.size == exact.model_.size == 2 + 0 + 1
    assert product.model_.size in (2 + 4 + 1, 2 + 10 + 1)
    assert product.score(x, x[:, 0] * x[:, 1]) > 0.8
    # Too few rows to hold any back: no hidden layer.
    assert EvolutionRegressor(random_state=0, epochs=1).fit(x[:9], x[:9, 0]).model_.size == 3


def test_fit_trains_with_the_given_settings():
    # The estimator's model is what Model.fit gives the same start with the same settings.
    estimator = EvolutionRegressor(hidden=3, epochs=7, batch_size=8, learning_rate=0.02, l2=0.01, loss="mae",
                                   random_state=2).fit(X, Y_REG)
    start = EvolutionRegressor(hidden=3, epochs=0, loss="mae", random_state=2).fit(X, Y_REG).model_
    start.compile(loss="mae")
    seed = np.random.SeedSequence(2).generate_state(4, dtype=np.uint64)[1]
    history = start.fit(X, Y_REG[:, None], 7, 8, None, 0, seed=int(seed), learning_rate=0.02, l2=0.01)
    np.testing.assert_array_equal(estimator.model_.predict(X), start.predict(X))
    assert estimator.history_ == history


@pytest.mark.parametrize("make, y, method, loss", [
    (EvolutionRegressor, Y_REG, "fit", "mse"),
    (EvolutionRegressor, Y_REG, "evolve", "mse"),
    (EvolutionClassifier, Y_CLS, "fit", "binary_crossentropy"),
    (EvolutionClassifier, Y_CLS, "evolve", "mse"),
], ids=["regressor-fit", "regressor-evolve", "classifier-fit", "classifier-evolve"])
def test_loss_none_takes_the_methods_own(make, y, method, loss):
    # The classifier's sigmoid outputs read as probabilities under cross-entropy; evolution
    # picks its own output activations, so it keeps mse.
    estimator = make(method=method, hidden=2, epochs=2, pop_size=10, random_state=0).fit(X, y)
    assert f"loss={loss}>" in repr(estimator.model_)
    explicit = make(method=method, hidden=2, epochs=2, pop_size=10, random_state=0, loss=loss).fit(X, y)
    np.testing.assert_array_equal(estimator.decision_function(X) if make is EvolutionClassifier
                                  else estimator.predict(X),
                                  explicit.decision_function(X) if make is EvolutionClassifier
                                  else explicit.predict(X))


@pytest.mark.parametrize("make, y, outputs", [
    (EvolutionRegressor, Y_REG, 1),
    (EvolutionClassifier, Y_CLS, 3),
], ids=["regressor", "three-classes"])
def test_l2_auto_is_four_over_rows_times_outputs(make, y, outputs):
    # 40 rows, a quarter held back for the "val_" entries: 30 rows train.
    settings = dict(hidden=3, epochs=4, validation_fraction=0.25, random_state=5)
    auto = make(**settings).fit(X, y)
    explicit = make(l2=4.0 / (30 * outputs), **settings).fit(X, y)
    other = make(l2=1.0 / (30 * outputs), **settings).fit(X, y)
    assert auto.history_ == explicit.history_
    assert auto.history_ != other.history_


@pytest.mark.parametrize("rows, batch_size, epochs", [
    (40, None, 300),     # 2 batches of 32: 1,800 epochs for 3,600 steps, at most 300
    (1000, None, 113),   # 32 batches: 3,600 steps
    (5000, None, 100),   # 157 batches: at least 100 epochs
    (1000, 500, 300),
    (1000, -1, 300),
], ids=["few-rows", "steps", "many-rows", "two-batches", "one-batch"])
def test_epochs_none_makes_3600_steps_within_100_to_300_epochs(rows, batch_size, epochs):
    x = np.random.default_rng(1).normal(size=(rows, 2))
    estimator = EvolutionRegressor(hidden=0, batch_size=batch_size, random_state=0).fit(x, x[:, 0])
    assert len(estimator.history_["loss"]) == epochs


def test_epochs_none_evolves_100_generations():
    estimator = EvolutionRegressor(method="evolve", pop_size=4, random_state=0).fit(X[:10], Y_REG[:10])
    assert len(estimator.history_["loss"]) == 100


def test_validation_rows_are_held_back_from_training():
    # With one batch the model ends as the member whose loss on the training rows is the last
    # "loss", and "val_loss" is its loss on the held-back rows: 30 and 10 rows of the 40.
    estimator = EvolutionRegressor(method="evolve", pop_size=10, epochs=3, validation_fraction=0.25,
                                   random_state=4).fit(X, Y_REG)
    model = estimator.model_
    model.compile(loss="mse")
    everything = model.evaluate(X, Y_REG[:, None])[0]
    history = estimator.history_
    assert np.isclose(everything, (30 * history["loss"][-1] + 10 * history["val_loss"][-1]) / 40)
    assert not np.isclose(history["loss"][-1], history["val_loss"][-1])


def test_recurrent_model_reads_each_row_on_its_own():
    estimator = EvolutionRegressor(recurrent=True, hidden=2, **SMALL).fit(X, Y_REG)
    assert estimator.model_.recurrent
    forwards = estimator.predict(X)
    np.testing.assert_array_equal(estimator.predict(X[::-1])[::-1], forwards)
    np.testing.assert_array_equal(estimator.predict(X[5:6]), forwards[5:6])


# --- the classifier -------------------------------------------------------------------------------

@pytest.mark.parametrize("labels", [
    np.array(["cat", "dog"]),
    np.array([-1, 1]),
    np.array([False, True]),
    np.array(["x", "y", "z"], dtype=object),
    np.array([1.0, 10.0, 20.0, 40.0]),
], ids=["str", "negative-int", "bool", "object", "float"])
def test_classifier_takes_labels_of_any_type(labels):
    index = np.arange(40) % len(labels)
    x = X + index[:, None]  # separable
    estimator = EvolutionClassifier(pop_size=20, epochs=20, random_state=0).fit(x, labels[index])
    np.testing.assert_array_equal(estimator.classes_, np.sort(labels))
    assert estimator.model_.outputs == (1 if len(labels) == 2 else len(labels))
    prediction = estimator.predict(x)
    assert prediction.dtype == labels.dtype and set(prediction) <= set(labels)
    proba = estimator.predict_proba(x)
    assert proba.shape == (40, len(labels))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(estimator.classes_[proba.argmax(axis=1)], prediction)


def cv_bytes(inputs, outputs, records):
    """A feed-forward network of linear nodes with zero biases and the given connections."""
    n = inputs + outputs
    data = struct.pack("<iiiB", n, inputs, outputs, 0)
    data += struct.pack("<%dd" % n, *([0.0] * n)) + struct.pack("<%di" % n, *([3] * n))
    for record in records:
        data += struct.pack("<iid", *record)
    return data


def classifier_with_outputs_equal_to_inputs(tmp_path, classes):
    """A fitted classifier whose model copies its inputs to its outputs: X gives the outputs."""
    inputs = 1 if classes == 2 else classes
    estimator = EvolutionClassifier(epochs=0, random_state=0).fit(X[:, :inputs], np.arange(40) % classes)
    path = tmp_path / "identity.cv"
    path.write_bytes(cv_bytes(inputs, inputs, [(i, inputs + i, 1.0) for i in range(inputs)]))
    estimator.model_ = corvane.load(str(path))
    return estimator


# outputs of the model -> predict_proba, predict (class index), decision_function
BINARY = [
    ([0.3], [0.7, 0.3], 0, -0.2),
    ([0.5], [0.5, 0.5], 0, 0.0),
    ([0.75], [0.25, 0.75], 1, 0.25),
    ([1.4], [0.0, 1.0], 1, 0.9),
    ([-0.2], [1.0, 0.0], 0, -0.7),
]
MULTICLASS = [
    ([0.5, 0.25, 0.25], [0.5, 0.25, 0.25], 0),
    ([0.2, 0.6, 1.2], [0.1, 0.3, 0.6], 2),
    ([1.0, -0.5, 1.0], [0.5, 0.0, 0.5], 0),
    ([2.0, 0.0, -7.0], [1.0, 0.0, 0.0], 0),
    ([-1.0, -2.0, -3.0], list(np.exp([-1.0, -2.0, -3.0]) / np.exp([-1.0, -2.0, -3.0]).sum()), 0),
    ([-3.0, -2.0, 0.0], list(np.exp([-3.0, -2.0, 0.0]) / np.exp([-3.0, -2.0, 0.0]).sum()), 2),
]


def test_binary_outputs_to_probabilities_classes_and_decisions(tmp_path):
    estimator = classifier_with_outputs_equal_to_inputs(tmp_path, 2)
    x = np.array([row[0] for row in BINARY])
    np.testing.assert_allclose(estimator.predict_proba(x), [row[1] for row in BINARY])
    np.testing.assert_array_equal(estimator.predict(x), [row[2] for row in BINARY])
    np.testing.assert_allclose(estimator.decision_function(x), [row[3] for row in BINARY])


def test_multiclass_outputs_to_probabilities_classes_and_decisions(tmp_path):
    estimator = classifier_with_outputs_equal_to_inputs(tmp_path, 3)
    x = np.array([row[0] for row in MULTICLASS])
    np.testing.assert_allclose(estimator.predict_proba(x), [row[1] for row in MULTICLASS])
    np.testing.assert_array_equal(estimator.predict(x), [row[2] for row in MULTICLASS])
    np.testing.assert_array_equal(estimator.decision_function(x), x)


def test_classifier_targets_are_one_hot_or_zero_one():
    # After one epoch of one batch the model is the member whose loss on the targets is the
    # epoch's loss: measured on one-hot (or 0/1) targets it is the same.
    for classes in (2, 3):
        y = np.arange(40) % classes
        estimator = EvolutionClassifier(method="evolve", pop_size=5, epochs=1, random_state=2).fit(X, y)
        targets = y[:, None].astype(float) if classes == 2 else np.eye(classes)[y]
        model = estimator.model_
        model.compile(loss="mse")
        assert np.isclose(model.evaluate(X, targets)[0], estimator.history_["loss"][0])


# --- seeds and threads ----------------------------------------------------------------------------

def fitted(**parameters):
    estimator = EvolutionRegressor(pop_size=10, epochs=8, batch_size=10, validation_fraction=0.2, **parameters)
    return estimator.fit(X, Y_REG)


@pytest.fixture(params=["fit", "evolve"])
def method(request):
    return request.param


def outcome(estimator):
    return estimator.predict(X).tobytes(), estimator.history_


def test_same_random_state_same_fit_for_any_worker_count(method):
    first = outcome(fitted(method=method, random_state=5))
    assert outcome(fitted(method=method, random_state=5, workers=1)) == first
    assert outcome(fitted(method=method, random_state=5, workers=2)) == first
    assert (outcome(fitted(method=method, random_state=np.random.RandomState(5)))
            == outcome(fitted(method=method, random_state=np.random.RandomState(5))))
    assert (outcome(fitted(method=method, random_state=np.random.default_rng(5)))
            == outcome(fitted(method=method, random_state=np.random.default_rng(5))))
    assert outcome(fitted(method=method, random_state=6)) != first


def test_a_random_state_object_is_advanced_by_each_fit(method):
    state = np.random.RandomState(0)
    estimator = EvolutionRegressor(method=method, pop_size=10, epochs=3, random_state=state)
    first = outcome(estimator.fit(X, Y_REG))
    assert outcome(estimator.fit(X, Y_REG)) != first
    assert estimator.random_state is state
    assert outcome(EvolutionRegressor(method=method, pop_size=10, epochs=3).fit(X, Y_REG)) != first  # fresh seeds


# --- pickling and copies --------------------------------------------------------------------------

@pytest.mark.parametrize("make, y", [(EvolutionRegressor, Y_REG), (EvolutionClassifier, Y_CLS)],
                         ids=["regressor", "classifier"])
def test_fitted_estimator_survives_pickle_and_deepcopy(make, y):
    estimator = make(metrics=("mae",), **SMALL).fit(X, y)
    for again in (pickle.loads(pickle.dumps(estimator)), copy.deepcopy(estimator)):
        assert again.model_ is not estimator.model_
        np.testing.assert_array_equal(again.predict(X), estimator.predict(X))
        assert again.history_ == estimator.history_ and again.n_features_in_ == 3
        assert again.get_params() == estimator.get_params()
    unfitted = pickle.loads(pickle.dumps(clone(estimator)))
    assert not hasattr(unfitted, "model_")


# --- scikit-learn's tools -------------------------------------------------------------------------

def test_feature_names_are_kept_from_a_dataframe():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(X, columns=["age", "dose", "weight"])
    estimator = EvolutionRegressor(**SMALL).fit(frame, Y_REG)
    np.testing.assert_array_equal(estimator.feature_names_in_, ["age", "dose", "weight"])
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        np.testing.assert_array_equal(estimator.predict(frame), estimator.predict(X))
    with pytest.raises(ValueError, match="feature names should match"):
        estimator.predict(frame.rename(columns={"dose": "height"}))
    assert not hasattr(EvolutionRegressor(**SMALL).fit(X, Y_REG), "feature_names_in_")


@pytest.mark.parametrize("parameters", [{}, {"method": "evolve", "pop_size": 20, "epochs": 20}],
                         ids=["defaults", "evolve"])
def test_pipeline_with_a_scaler_and_cross_val_score(parameters):
    pipeline = make_pipeline(StandardScaler(), EvolutionClassifier(random_state=0, **parameters))
    scores = cross_val_score(pipeline, X * 100 + 7, Y_CLS, cv=KFold(4, shuffle=True, random_state=0))
    assert scores.shape == (4,)
    assert np.all((scores >= 0) & (scores <= 1))
    assert scores.mean() > 0.5  # three classes: chance is about a third


@skip_if_sanitized
def test_grid_search_in_two_processes():
    search = GridSearchCV(EvolutionRegressor(pop_size=10, epochs=10, random_state=0),
                          {"hidden": [0, 2], "loss": ["mse", "mae"]}, cv=3, n_jobs=2)
    search.fit(X, Y_REG)
    assert search.best_params_["hidden"] in (0, 2) and search.best_params_["loss"] in ("mse", "mae")
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    # The refit model is the one a fit in this process gives.
    alone = EvolutionRegressor(pop_size=10, epochs=10, random_state=0, **search.best_params_).fit(X, Y_REG)
    np.testing.assert_array_equal(search.predict(X), alone.predict(X))
