"""scikit-learn estimators that train a corvane.Model by gradient descent or by neuro-evolution.

`EvolutionRegressor` and `EvolutionClassifier` fit in pipelines, grid searches and
cross-validation like any scikit-learn estimator. Each `fit` builds a new `corvane.Model` with
one input per feature, compiles it with the chosen loss and metrics and trains it on the data:
by default (method="fit") a layered network whose weights `Model.fit` trains, with
method="evolve" a fully connected network that `Model.evolve` grows. The fitted model is
`model_` and the history dict of the run is `history_`.

Needs scikit-learn (pip install "corvane[examples]").
"""

import math
import numbers

import numpy as np

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
    from sklearn.utils.multiclass import check_classification_targets
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as error:
    raise ImportError('corvane.sklearn needs scikit-learn 1.6 or newer: pip install "corvane[examples]"') from error

from corvane._core import Model, _activation_names, _model_from_arrays

__all__ = ["EvolutionClassifier", "EvolutionRegressor"]

# The names that Model.compile knows for the loss and the metrics.
_LOSS_NAMES = ("mse", "mae", "mape", "binary_crossentropy")
_METHODS = ("fit", "evolve")

# method="fit" with hidden=None tries these hidden layer sizes on a validation split and keeps
# the best. On the datasets of examples/sklearn_compare.py no single size did well everywhere:
# diabetes wants none (a linear fit), breast cancer a few, Friedman #1, wine and digits about ten.
# The tolerance keeps the smaller network when the loss is nearly the same: with none, the noisy
# held-back loss picked 4 hidden nodes for diabetes in two folds of five and cost 0.013 R^2.
# With the penalty of l2="auto" and its longer runs, one split picked 4 hidden nodes for diabetes
# in a fold again (0.484 against 0.491 R^2 over the folds); two splits summed keep the linear fit
# there and cost about twice the time of the choice, well within the budget of small datasets.
_HIDDEN_CHOICES = (0, 4, 10)
# The choice of the hidden layer size: the rows cut into _CHOICE_PARTS parts, the first
# _CHOICE_SPLITS of them held back in turn, and the smallest size kept whose summed loss there is
# within _CHOICE_TOLERANCE of the lowest.
_CHOICE_PARTS = 5
_CHOICE_SPLITS = 2
_CHOICE_TOLERANCE = 0.05
# l2="auto" is _AUTO_L2 / (training rows x outputs). The loss is a mean over the rows and the
# outputs, so this weighs the penalty against the data as Ridge(alpha=_AUTO_L2) does against
# its summed squared errors: the penalty fades as the data grow. Measured on the datasets of
# examples/sklearn_compare.py (5-fold means): 1 and 2 left breast cancer at 0.975 and digits at
# 0.968-0.972, 4 gave 0.981 and 0.973, 8 lost breast cancer again (0.974); no other score moved
# beyond noise. A fixed l2 did not fit all: 0.001 cost digits accuracy, 0.003 suited breast cancer.
_AUTO_L2 = 4.0
# Defaults that differ between the methods: fit takes small shuffled batches, evolve one batch of
# all samples (each generation measured on every row).
_FIT_BATCH_SIZE = 32
_EVOLVE_BATCH_SIZE = -1


# epochs=None: method="evolve" runs _EVOLVE_EPOCHS generations; method="fit" the epochs that
# make _FIT_STEPS gradient steps, kept within _FIT_EPOCHS. A small dataset has few batches per
# epoch: 100 epochs left the linear fit of diabetes short of the least-squares one (0.485 against
# 0.489 R^2), while 300 reach it. The upper bound keeps the tiny ones (wine: 4 batches) fast.
_EVOLVE_EPOCHS = 100
_FIT_EPOCHS = (100, 300)
_FIT_STEPS = 3600


def _fit_epochs(rows, batch_size):
    """The epochs of method="fit" with epochs=None, for `rows` training rows."""
    batches = 1 if batch_size == -1 else -(-rows // batch_size)
    return min(max(_FIT_EPOCHS[0], -(-_FIT_STEPS // batches)), _FIT_EPOCHS[1])


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


# The largest count the compiled model takes (a C int); a larger one is refused here, with its
# name, rather than by the model's argument parser after the data was checked.
_INT_MAX = 2**31 - 1


def _int_parameter(name, value, minimum, maximum=_INT_MAX, kinds="an int"):
    if not _is_int(value):
        raise TypeError(f"{name} must be {kinds}, got {type(value).__name__}.")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}.")
    if value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {value}.")
    return int(value)


def _loss_name(name, value, kinds="a str"):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be {kinds}, got {type(value).__name__}.")
    if value not in _LOSS_NAMES:
        known = ", ".join(repr(known) for known in _LOSS_NAMES)
        raise ValueError(f"{name} must be one of {known}, got {value!r}.")
    return value


def _checked_parameters(estimator):
    """The estimator's parameters, checked and converted to what Model and evolve take.

    Runs before any work, so that a parameter out of range fails at once with its name.
    """
    p = estimator.get_params()
    method = p["method"]
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, got {type(method).__name__}.")
    if method not in _METHODS:
        raise ValueError(f"method must be 'fit' or 'evolve', got {method!r}.")
    checked = {
        "method": method,
        "hidden": None if p["hidden"] is None else _int_parameter("hidden", p["hidden"], 0),
        "pop_size": _int_parameter("pop_size", p["pop_size"], 1),
        "epochs": None if p["epochs"] is None else _int_parameter("epochs", p["epochs"], 0, kinds="None or an int"),
        "loss": estimator._default_loss(method) if p["loss"] is None else _loss_name("loss", p["loss"], "None or a str"),
    }
    if not isinstance(p["recurrent"], (bool, np.bool_)):
        raise TypeError(f"recurrent must be a bool, got {type(p['recurrent']).__name__}.")
    checked["recurrent"] = bool(p["recurrent"])
    batch_size = p["batch_size"]
    if batch_size is None:
        batch_size = _FIT_BATCH_SIZE if method == "fit" else _EVOLVE_BATCH_SIZE
    if not _is_int(batch_size):
        raise TypeError(f"batch_size must be None or an int, got {type(batch_size).__name__}.")
    if batch_size != -1 and batch_size < 1:
        raise ValueError(f"batch_size must be -1 (one batch of all samples) or at least 1, got {batch_size}.")
    if batch_size > _INT_MAX:
        raise ValueError(f"batch_size must be at most {_INT_MAX}, got {batch_size}.")
    checked["batch_size"] = int(batch_size)
    rate = p["learning_rate"]
    if not isinstance(rate, numbers.Real) or isinstance(rate, (bool, np.bool_)):
        raise TypeError(f"learning_rate must be a float, got {type(rate).__name__}.")
    if not (math.isfinite(rate) and rate > 0.0):
        raise ValueError(f"learning_rate must be a finite number above 0, got {rate}.")
    checked["learning_rate"] = float(rate)
    l2 = p["l2"]
    if isinstance(l2, str):
        if l2 != "auto":
            raise ValueError(f"l2 must be 'auto' or a finite number not below 0, got {l2!r}.")
    else:
        if not isinstance(l2, numbers.Real) or isinstance(l2, (bool, np.bool_)):
            raise TypeError(f"l2 must be 'auto' or a float, got {type(l2).__name__}.")
        if not (math.isfinite(l2) and l2 >= 0.0):
            raise ValueError(f"l2 must be 'auto' or a finite number not below 0, got {l2}.")
        l2 = float(l2)
    checked["l2"] = l2
    metrics = p["metrics"]
    # A str is iterable too, but "mae" meant as one metric would read as three unknown ones.
    if isinstance(metrics, str) or not isinstance(metrics, (list, tuple)):
        raise TypeError(f"metrics must be a list or tuple of names such as ('mae',), got {type(metrics).__name__}.")
    checked["metrics"] = [_loss_name("each of metrics", metric) for metric in metrics]
    fraction = p["validation_fraction"]
    if fraction is not None:
        if not isinstance(fraction, numbers.Real) or isinstance(fraction, (bool, np.bool_)):
            raise TypeError(f"validation_fraction must be None or a float, got {type(fraction).__name__}.")
        if not 0.0 < fraction < 1.0:
            raise ValueError(f"validation_fraction must be above 0 and below 1, got {fraction}.")
        fraction = float(fraction)
    checked["validation_fraction"] = fraction
    workers = p["workers"]
    checked["workers"] = None if workers is None else _int_parameter("workers", workers, 1)
    verbose = p["verbose"]
    if not isinstance(verbose, numbers.Integral):
        raise TypeError(f"verbose must be an int, got {type(verbose).__name__}.")
    if not -_INT_MAX - 1 <= verbose <= _INT_MAX:
        raise ValueError(f"verbose must be between {-_INT_MAX - 1} and {_INT_MAX}, got {verbose}.")
    checked["verbose"] = int(verbose)
    checked["callbacks"] = p["callbacks"]  # evolve checks them, before any work
    checked["seeds"] = _seeds(p["random_state"])
    return checked


def _seeds(random_state):
    """Four 64-bit seeds (the first network, the run, the validation split, the split that chooses
    the hidden layer size) from random_state.

    An int always gives the same three; a RandomState or Generator gives new ones on every call
    (it is advanced, as scikit-learn estimators do); None gives fresh ones from the operating
    system.
    """
    if random_state is None:
        sequence = np.random.SeedSequence()
    elif _is_int(random_state):
        if random_state < 0:
            raise ValueError(f"random_state must not be negative, got {random_state}.")
        sequence = np.random.SeedSequence(int(random_state))
    elif isinstance(random_state, np.random.RandomState):
        sequence = np.random.SeedSequence([int(v) for v in random_state.randint(0, 2**32, size=4, dtype=np.uint64)])
    elif isinstance(random_state, np.random.Generator):
        sequence = np.random.SeedSequence([int(v) for v in random_state.integers(0, 2**32, size=4, dtype=np.uint64)])
    else:
        raise TypeError("random_state must be None, an int, a numpy.random.RandomState or a numpy.random.Generator, "
                        f"got {type(random_state).__name__}.")
    return [int(seed) for seed in sequence.generate_state(4, dtype=np.uint64)]


def _split(n_samples, fraction, seed):
    """Indices of the training rows and of the held-back validation rows, in random order."""
    held_back = math.ceil(fraction * n_samples)
    if held_back >= n_samples:
        raise ValueError(f"validation_fraction={fraction} of {n_samples} samples leaves no sample to train on; "
                         "give more samples or a smaller validation_fraction.")
    order = np.random.default_rng(seed).permutation(n_samples)
    return order[held_back:], order[:held_back]


def _as_sequences(rows, recurrent):
    # A recurrent model reads each row as a sequence of one step, so its state starts cleared on
    # every row and no prediction depends on the other rows or their order.
    return rows[:, np.newaxis, :] if recurrent else rows


_CODES = {name: code for code, name in enumerate(_activation_names)}


def _check_node_count(hidden, inputs, outputs):
    """Refuses a hidden count whose network, with the data's inputs and outputs, has more nodes
    than a model can count, before any array of that size is made."""
    if hidden is not None and inputs + hidden + outputs > _INT_MAX:
        raise ValueError(f"hidden must be at most {_INT_MAX - inputs - outputs} for data of {inputs} features and "
                         f"{outputs} outputs (a network holds at most {_INT_MAX} nodes), got {hidden}.")


def _layered_model(inputs, outputs, hidden, recurrent, output_activation, seed):
    """A new Model for gradient training: inputs -> hidden relu nodes -> outputs, and every input
    straight to every output.

    The direct connections start at 0 and the biases at 0, so the first outputs come from the
    hidden layer alone; the weights into the hidden layer are drawn from N(0, 1/inputs) and
    those out of it from N(0, 1/hidden), which keeps the first sums near unit size on
    standardised data. Measured against the fully connected random network that Model() makes,
    this start reaches far lower losses with Model.fit.
    """
    rng = np.random.default_rng(seed)
    first_hidden, first_output = inputs, inputs + hidden
    into_hidden = np.arange(inputs * hidden)
    sources = [into_hidden % inputs]
    targets = [first_hidden + into_hidden // inputs]
    weights = [rng.normal(0.0, 1.0 / math.sqrt(inputs), inputs * hidden)]
    for output in range(outputs):
        sources.append(np.arange(inputs))
        targets.append(np.full(inputs, first_output + output))
        weights.append(np.zeros(inputs))
        if hidden:
            sources.append(first_hidden + np.arange(hidden))
            targets.append(np.full(hidden, first_output + output))
            weights.append(rng.normal(0.0, 1.0 / math.sqrt(hidden), hidden))
    size = inputs + hidden + outputs
    codes = np.array([_CODES["linear"]] * inputs + [_CODES["relu"]] * hidden + [_CODES[output_activation]] * outputs,
                     dtype=np.int32)
    return _model_from_arrays(inputs, outputs, recurrent, np.zeros(size), codes,
                              np.concatenate(sources).astype(np.int32), np.concatenate(targets).astype(np.int32),
                              np.concatenate(weights))


class _EvolutionEstimator(BaseEstimator):
    """What the regressor and the classifier share: the parameters, the run and the outputs."""

    # Sigmoid for the classifier (its targets are 0 and 1), linear for the regressor.
    _output_activation = "linear"

    @staticmethod
    def _default_loss(method):
        return "mse"

    def __init__(self, *, method="fit", hidden=None, recurrent=False, pop_size=100, epochs=None, batch_size=None,
                 learning_rate=0.003, l2="auto", loss=None, metrics=(), validation_fraction=None, callbacks=None,
                 workers=None, random_state=None, verbose=0):
        self.method = method
        self.hidden = hidden
        self.recurrent = recurrent
        self.pop_size = pop_size
        self.epochs = epochs
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.l2 = l2
        self.loss = loss
        self.metrics = metrics
        self.validation_fraction = validation_fraction
        self.callbacks = callbacks
        self.workers = workers
        self.random_state = random_state
        self.verbose = verbose

    def _train(self, settings, x, targets):
        """A new model trained on x (n, features) and targets (n, outputs): (model, history)."""
        recurrent = settings["recurrent"]
        model_seed, run_seed, split_seed, choice_seed = settings["seeds"]
        validation_data = None
        if settings["validation_fraction"] is not None:
            train, held_back = _split(len(x), settings["validation_fraction"], split_seed)
            validation_data = (_as_sequences(x[held_back], recurrent), _as_sequences(targets[held_back], recurrent))
            x, targets = x[train], targets[train]
        if settings["method"] == "evolve":
            hidden = 0 if settings["hidden"] is None else settings["hidden"]
            model = Model(x.shape[1], targets.shape[1], x.shape[1] + targets.shape[1] + hidden, recurrent,
                          seed=model_seed)
            model.compile(loss=settings["loss"], metrics=settings["metrics"])
            history = model.evolve(_as_sequences(x, recurrent), _as_sequences(targets, recurrent),
                                   settings["pop_size"], settings["batch_size"],
                                   _EVOLVE_EPOCHS if settings["epochs"] is None else settings["epochs"], validation_data,
                                   settings["verbose"], seed=run_seed, workers=settings["workers"],
                                   callbacks=settings["callbacks"])
            return model, history
        hidden = settings["hidden"]
        if hidden is None:
            hidden = self._chosen_hidden(settings, x, targets, choice_seed)
        return self._fitted(settings, x, targets, hidden, validation_data, settings["verbose"], settings["callbacks"])

    def _fitted(self, settings, x, targets, hidden, validation_data, verbose, callbacks):
        """A new layered model with `hidden` hidden nodes trained by Model.fit: (model, history)."""
        recurrent = settings["recurrent"]
        model_seed, run_seed = settings["seeds"][:2]
        model = _layered_model(x.shape[1], targets.shape[1], hidden, recurrent, self._output_activation, model_seed)
        model.compile(loss=settings["loss"], metrics=settings["metrics"])
        l2 = settings["l2"]
        if l2 == "auto":
            l2 = _AUTO_L2 / (len(x) * targets.shape[1])
        epochs = settings["epochs"]
        if epochs is None:
            epochs = _fit_epochs(len(x), settings["batch_size"])
        history = model.fit(_as_sequences(x, recurrent), _as_sequences(targets, recurrent), epochs,
                            settings["batch_size"], validation_data, verbose, seed=run_seed,
                            workers=settings["workers"], callbacks=callbacks, learning_rate=settings["learning_rate"],
                            l2=l2)
        return model, history

    def _chosen_hidden(self, settings, x, targets, seed):
        """The smallest hidden layer size of _HIDDEN_CHOICES whose loss on held-back rows is within
        _CHOICE_TOLERANCE of the lowest.

        The rows are shuffled and cut into _CHOICE_PARTS parts; each of the first _CHOICE_SPLITS
        parts in turn is held back while a model of each size trains on the others for the full
        epochs, and the losses on the held-back parts are summed. The epochs stay fixed:
        choosing them too on so few held-back rows was measured to be noisy and to lose
        accuracy. Too few rows to hold any back: no hidden layer, the model with fewest weights.
        """
        if len(x) < 2 * _CHOICE_PARTS:
            return _HIDDEN_CHOICES[0]
        parts = np.array_split(np.random.default_rng(seed).permutation(len(x)), _CHOICE_PARTS)
        recurrent = settings["recurrent"]
        losses = np.zeros(len(_HIDDEN_CHOICES))
        for split in range(_CHOICE_SPLITS):
            check = parts[split]
            train = np.concatenate(parts[:split] + parts[split + 1:])
            for index, hidden in enumerate(_HIDDEN_CHOICES):
                model, _ = self._fitted(settings, x[train], targets[train], hidden, None, 0, None)
                losses[index] += model.evaluate(_as_sequences(x[check], recurrent),
                                                _as_sequences(targets[check], recurrent))[0]
        # The smallest size within _CHOICE_TOLERANCE of the lowest loss.
        return _HIDDEN_CHOICES[int(np.argmax(losses <= losses.min() * (1.0 + _CHOICE_TOLERANCE)))]

    def _outputs(self, X):
        """The fitted model's outputs for X, one row per sample: (n, outputs)."""
        check_is_fitted(self)
        x = validate_data(self, X, reset=False, dtype=np.float64)
        outputs = self.model_.predict(_as_sequences(x, self.model_.recurrent))
        return outputs[:, 0, :] if outputs.ndim == 3 else outputs

    def _fit(self, X, y, validate):
        """Checks the parameters, then the data (validate gives x and the targets), then trains.

        The fitted attributes change only when the run succeeds: a failed or interrupted fit
        leaves the estimator as it was.
        """
        settings = _checked_parameters(self)
        before = dict(self.__dict__)
        try:
            x, targets, fitted = validate(X, y)
            _check_node_count(settings["hidden"], x.shape[1], targets.shape[1])
            model, history = self._train(settings, x, targets)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        self.model_ = model
        self.history_ = history
        self.__dict__.update(fitted)
        return self


# The parameters and the fitted attributes that both estimators have, written once and composed
# into their docstrings (what help() shows).
_PARAMETERS_DOC = """
    Parameters
    ----------
    method : {"fit", "evolve"}, default="fit"
        How the network is found. "fit": a layered network (inputs -> `hidden` relu nodes ->
        outputs, and every input straight to every output) whose weights and biases
        `Model.fit` trains by gradient descent (Adam) on the loss. "evolve": a fully connected
        network that `Model.evolve` evolves, adding and removing nodes and connections.
    hidden : int or None, default=None
        method="fit": the hidden relu nodes; None tries 0, 4 and 10 on two random fifths of the
        training rows held back in turn and keeps the smallest size whose summed loss there is
        within 5 % of the lowest, then trains that size on all training rows (seven trainings in
        all). method="evolve": hidden nodes of the first network, which starts with inputs +
        outputs + hidden nodes, fully connected; None is 0.
    recurrent : bool, default=False
        Train a recurrent network. Each row is a sequence of one step, so the state is cleared
        on every row and connections that carry values to the next step have nothing to carry.
    pop_size : int, default=100
        method="evolve": networks in the population. Unused by method="fit".
    epochs : int or None, default=None
        Passes over the training data (generations for method="evolve"). None: for
        method="fit" enough epochs for 3,600 gradient steps, but at least 100 and at most 300
        (a small dataset has few batches per epoch and needs more epochs to settle); for
        method="evolve" 100.
    batch_size : int or None, default=None
        Samples per gradient step (method="fit") or per generation (method="evolve"); -1 for
        one batch of all samples. None is 32 for method="fit" and -1 for method="evolve".
    learning_rate : float, default=0.003
        method="fit": the step size of Adam. Unused by method="evolve".
    l2 : float or "auto", default="auto"
        method="fit": weight decay, the `l2` of `Model.fit` (the loss lowered gains l2 times
        the sum of the squared connection weights). "auto" is 4 / (training rows x outputs),
        which weighs the penalty against the data as Ridge(alpha=4) does, so it fades as the
        data grow; 0.0 turns it off. Unused by method="evolve".
    loss : {"mse", "mae", "mape", "binary_crossentropy"} or None, default=None
        The loss that training lowers, between the outputs and the targets. None: for the
        classifier with method="fit" "binary_crossentropy" (its sigmoid outputs read as
        probabilities), otherwise "mse".
    metrics : tuple of str, default=()
        Further values recorded in `history_`, from the same names as `loss`.
    validation_fraction : float or None, default=None
        A share of the training rows (rounded up, chosen at random) held back from training
        and measured after every epoch, for the ``"val_"`` entries of `history_`.
    callbacks : list or None, default=None
        Callbacks (see corvane.callbacks) passed to `Model.fit` or `Model.evolve`; each fit
        runs them (method="fit" with hidden=None: in the last training only).
    workers : int or None, default=None
        Threads that compute gradients or measure candidates; None for all cores. Results do
        not depend on it.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None, default=None
        The seed of the first network, the run and the validation splits: the same int gives
        the same fitted model. None draws a fresh seed for every fit.
    verbose : int, default=0
        0 silent, 1 a progress line per batch, 2 one line per epoch.
"""

_ATTRIBUTES_DOC = """
    Attributes
    ----------
    model_ : corvane.Model
        The trained model.
    history_ : dict
        The history dict that `Model.fit` or `Model.evolve` returned: "loss", each metric,
        ``"val_"`` + each with a validation_fraction, one value per epoch.
    n_features_in_ : int
        Number of features seen in fit.
    feature_names_in_ : ndarray of str
        The names of the features, when X had column names (a DataFrame)."""


class EvolutionRegressor(RegressorMixin, _EvolutionEstimator):
    __doc__ = f"""A regressor whose network (a corvane.Model) is trained by gradient descent or evolved.

    The outputs are linear.
{_PARAMETERS_DOC}{_ATTRIBUTES_DOC}
    n_outputs_ : int
        Number of outputs: the number of columns of a 2-D y, 1 for a 1-D y.

    Notes
    -----
    `predict` returns a 1-D array when y was 1-D in fit, and a 2-D array when it was 2-D.
    """

    def fit(self, X, y):
        """Trains a new model on X (n_samples, n_features) and y (n_samples,) or (n_samples, n_outputs)."""
        def validate(X, y):
            x, y = validate_data(self, X, y, dtype=np.float64, multi_output=True, y_numeric=True)
            y = np.asarray(y, dtype=np.float64)
            targets = y.reshape(-1, 1) if y.ndim == 1 else y
            return x, targets, {"n_outputs_": targets.shape[1], "_y_ndim": y.ndim}

        return self._fit(X, y, validate)

    def predict(self, X):
        """The model's outputs for X: (n_samples,) when y was 1-D in fit, else (n_samples, n_outputs)."""
        outputs = self._outputs(X)
        return outputs[:, 0] if self._y_ndim == 1 else outputs

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags


class EvolutionClassifier(ClassifierMixin, _EvolutionEstimator):
    __doc__ = f"""A classifier whose network (a corvane.Model) is trained by gradient descent or evolved.

    The model has one output per class, trained towards one-hot targets; with two classes it
    has a single output, trained towards 0 for the first class and 1 for the second. With
    method="fit" the outputs are sigmoid nodes (measured: 0.005-0.02 more accuracy than linear
    outputs); evolution chooses its own.
{_PARAMETERS_DOC}{_ATTRIBUTES_DOC}
    classes_ : ndarray
        The class labels, sorted; output i stands for classes_[i].

    Notes
    -----
    `predict` gives the class of the largest output (two classes: the second class when the
    output is above 0.5). `predict_proba` normalises the outputs to sum to 1: each output
    below 0 counts as 0 and each row is divided by its sum; a row whose outputs are all 0 or
    below gets the softmax of its outputs instead. With two classes this is (1 - o, o) for the
    output o clipped to [0, 1]. `decision_function` gives the outputs themselves (two classes:
    the output minus 0.5), so that its sign or largest entry gives the predicted class.
    """

    _output_activation = "sigmoid"

    @staticmethod
    def _default_loss(method):
        # Cross-entropy suits the sigmoid outputs of method="fit"; evolution picks each output's
        # activation itself, and an output outside [0, 1] has no cross-entropy slope to follow.
        return "binary_crossentropy" if method == "fit" else "mse"

    def fit(self, X, y):
        """Trains a new model on X (n_samples, n_features) and the class labels y (n_samples,)."""
        def validate(X, y):
            x, y = validate_data(self, X, y, dtype=np.float64)
            check_classification_targets(y)  # refuses continuous and mixed labels
            classes = np.unique(y)  # sorted, of y's own type
            if len(classes) < 2:
                raise ValueError(f"y holds only 1 class ({classes.tolist()[0]!r}); a classifier needs at least 2 classes.")
            index = np.searchsorted(classes, y)
            if len(classes) == 2:
                targets = index.astype(np.float64).reshape(-1, 1)
            else:
                targets = np.zeros((len(y), len(classes)))
                targets[np.arange(len(y)), index] = 1.0
            return x, targets, {"classes_": classes}

        return self._fit(X, y, validate)

    def _scores(self, X):
        """One score per class and sample, the largest for the predicted class: (n, classes)."""
        outputs = self._outputs(X)
        return np.hstack([1.0 - outputs, outputs]) if len(self.classes_) == 2 else outputs

    def decision_function(self, X):
        """The outputs for X: (n_samples, n_classes), or (n_samples,) the output minus 0.5 for two classes."""
        outputs = self._outputs(X)
        return outputs[:, 0] - 0.5 if len(self.classes_) == 2 else outputs

    def predict(self, X):
        """The class of the largest output for each sample of X."""
        scores = self._scores(X)  # first: it raises NotFittedError before classes_ is read
        return self.classes_[np.argmax(scores, axis=1)]

    def predict_proba(self, X):
        """Class probabilities for X, (n_samples, n_classes): the outputs normalised to sum to 1."""
        scores = self._scores(X)
        positive = np.maximum(scores, 0.0)
        totals = positive.sum(axis=1, keepdims=True)
        shifted = np.exp(scores - scores.max(axis=1, keepdims=True))
        softmax = shifted / shifted.sum(axis=1, keepdims=True)
        return np.where(totals > 0.0, positive / np.where(totals > 0.0, totals, 1.0), softmax)
