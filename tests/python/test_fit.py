"""Model.fit: gradient training of the weights and biases of a model's network."""
import csv
import re
import struct
import threading
import time

import numpy as np
import pytest

import corvane
from corvane.callbacks import Callback, CSVLogger, EarlyStopping, ModelCheckpoint

SIGMOID, LINEAR = 0, 3


def network_file(path, nodes, inputs, outputs, recurrent, biases, activations, connections):
    """A model read from a .cv file written byte by byte: header, biases, codes, (source, target, weight)."""
    data = struct.pack("<iiiB", nodes, inputs, outputs, int(recurrent))
    data += struct.pack(f"<{nodes}d", *biases) + struct.pack(f"<{nodes}i", *activations)
    for s, t, w in connections:
        data += struct.pack("<iid", s, t, w)
    path.write_bytes(data)
    return corvane.load(str(path))


def linear_model(tmp_path, inputs, weights):
    """Every input feeds one linear output directly."""
    n = inputs + 1
    return network_file(tmp_path / "linear.cv", n, inputs, 1, False, [0.0] * n, [LINEAR] * n,
                        [(i, inputs, w) for i, w in enumerate(weights)])


def compiled(*args, loss="mse", seed=1, **kwargs):
    model = corvane.Model(*args, seed=seed)
    model.compile(loss=loss, **kwargs)
    return model


def regression(count, inputs=2, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(count, inputs))
    return x, np.tanh(x @ rng.normal(size=(inputs, 1)))


def snapshot(model):
    return model.size, model.get_nodes(), model.get_connections()


def structure(model):
    return ([(i, d["activation"]) for i, d in model.get_nodes()], [(s, t) for s, t, _ in model.get_connections()])


def diabetes():
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True)
    return (x - x.mean(0)) / x.std(0), ((y - y.mean()) / y.std())[:, None]


def r2(prediction, y):
    return 1 - np.sum((prediction - y) ** 2) / np.sum((y - y.mean()) ** 2)


@pytest.mark.parametrize("start", ["zero", "random"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_linear_network_reaches_least_squares_with_the_defaults(tmp_path, start, seed):
    x, y = diabetes()
    design = np.c_[x, np.ones(len(x))]
    coefficients, *_ = np.linalg.lstsq(design, y, rcond=None)
    best = r2(design @ coefficients, y)
    weights = np.zeros(10) if start == "zero" else np.random.default_rng(seed).normal(size=10)
    model = linear_model(tmp_path, 10, weights)
    model.compile(loss="mse")
    before = structure(model)
    history = model.fit(x, y, verbose=0, seed=seed)
    assert len(history["loss"]) == 300
    assert best - r2(model.predict(x), y) <= 0.002
    assert structure(model) == before


@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
def test_only_weights_and_biases_change(tmp_path, recurrent):
    # A connection of weight 0 stays a connection, and so do connections the pass never reads.
    model = network_file(tmp_path / "net.cv", 5, 2, 1, recurrent, [0.1, 0.2, 0.3, -0.2, 0.4], [3, 3, 1, 0, 3],
                         [(0, 2, 0.5), (1, 2, 0.0), (2, 3, 1.0), (3, 4, -0.5), (0, 4, 0.3), (4, 2, 0.7)])
    model.compile(loss="mse")
    before = structure(model)
    old_nodes, old_connections = model.get_nodes(), model.get_connections()
    x = np.random.default_rng(0).normal(size=(40, 3, 2) if recurrent else (40, 2))
    y = x[..., :1] * 0.5
    model.fit(x, y, epochs=5, verbose=0, seed=0)
    assert structure(model) == before
    # Input biases have no gradient; everything the pass reads moves.
    nodes = model.get_nodes()
    assert [n[1]["bias"] for n in nodes[:2]] == [n[1]["bias"] for n in old_nodes[:2]]
    assert all(a[1]["bias"] != b[1]["bias"] for a, b in zip(nodes[2:], old_nodes[2:]))
    moved = {(s, t) for (s, t, a), (_, _, b) in zip(model.get_connections(), old_connections) if a["weight"] != b["weight"]}
    read = {(0, 2), (1, 2), (2, 3), (3, 4), (0, 4)} | ({(4, 2)} if recurrent else set())
    assert moved == read


@pytest.mark.parametrize("recurrent", [False, True], ids=["feed-forward", "recurrent"])
def test_seeded_fit_gives_the_same_weights_for_every_worker_count(recurrent):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(300, 4, 3) if recurrent else (700, 3))
    y = np.tanh(x[..., :2])
    results = []
    for workers in (1, 2, 3, 1):
        model = compiled(3, 2, 12, recurrent, metrics=["mae"])
        history = model.fit(x, y, epochs=3, batch_size=256, verbose=0, seed=5, workers=workers)
        results.append((model.get_nodes(), model.get_connections(), history))
    assert all(r == results[0] for r in results)
    model = compiled(3, 2, 12, recurrent, metrics=["mae"])
    model.fit(x, y, epochs=3, batch_size=256, verbose=0, seed=6)
    assert model.get_connections() != results[0][1]  # another seed, another order of the samples


@pytest.mark.parametrize("many_to_one", [False, True], ids=["every-step", "last-step"])
def test_recurrent_fit_learns_through_time(tmp_path, many_to_one):
    # y_t = x_t + 0.5 y_{t-1}: one linear output reading the input and, through its self
    # connection, its own previous value, both weights starting at 0.
    model = network_file(tmp_path / "rec.cv", 2, 1, 1, True, [0.0, 0.0], [LINEAR, LINEAR], [(0, 1, 0.0), (1, 1, 0.0)])
    model.compile(loss="mse")
    x = np.random.default_rng(0).normal(size=(64, 6, 1))
    y = np.zeros_like(x)
    for t in range(6):
        y[:, t] = x[:, t] + (0.5 * y[:, t - 1] if t else 0)
    target = y[:, -1:] if many_to_one else y
    history = model.fit(x, target, epochs=300, verbose=0, seed=0, learning_rate=0.03)
    assert history["loss"][-1] < 1e-4
    weights = {(s, t): d["weight"] for s, t, d in model.get_connections()}
    assert weights[(0, 1)] == pytest.approx(1.0, abs=0.02) and weights[(1, 1)] == pytest.approx(0.5, abs=0.02)


@pytest.mark.parametrize(
    "compile_kwargs, validation, expected",
    [
        ({}, False, ["loss"]),
        ({"metrics": ["mae"]}, False, ["loss", "mae"]),
        ({"metrics": ["mae"], "monitors": ["size"]}, True, ["loss", "mae", "val_loss", "val_mae", "size"]),
        ({"metrics": ["mape", "mape"]}, True, ["loss", "mape", "val_loss", "val_mape"]),
    ],
    ids=["loss", "metric", "all", "metric-twice"],
)
def test_history_has_the_keys_of_evolve(compile_kwargs, validation, expected):
    x, y = regression(50)
    kwargs = {"validation_data": (x[:10], y[:10])} if validation else {}
    fitted = compiled(2, 1, 5, **compile_kwargs).fit(x, y, epochs=3, verbose=0, seed=0, **kwargs)
    evolved = compiled(2, 1, 5, **compile_kwargs).evolve(x, y, pop_size=4, epochs=3, verbose=0, seed=0, **kwargs)
    assert list(fitted) == list(evolved) == expected
    assert all(len(values) == 3 for values in fitted.values())


def test_history_values_are_the_measured_losses():
    # One batch: the epoch's loss is the loss before its step; the validation loss after it.
    x, y = regression(40)
    model = compiled(2, 1, 5, metrics=["mae"])
    losses = [model.evaluate(x, y)]
    history = model.fit(x, y, epochs=1, batch_size=-1, validation_data=(x, y), verbose=0, seed=0)
    losses.append(model.evaluate(x, y))
    assert [history["loss"][0], history["mae"][0]] == pytest.approx(losses[0], rel=1e-12)
    assert [history["val_loss"][0], history["val_mae"][0]] == pytest.approx(losses[1], rel=1e-12)
    assert losses[1][0] < losses[0][0]


def test_l2_reaches_the_ridge_solution_with_a_free_bias(tmp_path):
    # The loss lowered is mse + l2 * sum(w^2): its minimum solves (X'X/n + l2 I) w = X'(y - b)/n
    # with the bias b unpenalised. The penalty l2 * w (half the gradient) would stop elsewhere.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(50, 2)) + [1.0, -2.0]
    y = x @ [[0.8], [-0.5]] + 3.0 + 0.1 * rng.normal(size=(50, 1))
    l2 = 0.5
    centred = x - x.mean(0)
    w = np.linalg.solve(centred.T @ centred / 50 + l2 * np.eye(2), centred.T @ (y - y.mean()) / 50)
    b = y.mean() - x.mean(0) @ w
    model = linear_model(tmp_path, 2, [0.0, 0.0])
    model.compile(loss="mse")
    model.fit(x, y, epochs=3000, batch_size=-1, verbose=0, seed=0, l2=l2)
    (_, _, w0), (_, _, w1) = [(s, t, d["weight"]) for s, t, d in model.get_connections()]
    bias = model.get_nodes()[2][1]["bias"]
    assert [w0, w1, bias] == pytest.approx([w[0, 0], w[1, 0], b[0]], abs=1e-4)


def test_l2_leaves_the_reported_loss_the_compiled_loss():
    x, y = regression(40)
    model = compiled(2, 1, 5)
    before = model.evaluate(x, y)[0]
    history = model.fit(x, y, epochs=1, batch_size=-1, validation_data=(x, y), verbose=0, seed=0, l2=10.0)
    assert history["loss"][0] == pytest.approx(before, rel=1e-12)
    assert history["val_loss"][0] == pytest.approx(model.evaluate(x, y)[0], rel=1e-12)


def test_zero_epochs_change_nothing():
    model = compiled(2, 1, 5, metrics=["mae"])
    before = snapshot(model)
    assert model.fit(*regression(10), epochs=0) == {"loss": [], "mae": []}
    assert snapshot(model) == before


def test_progress_lines_are_those_of_evolve(c_output):
    x, y = regression(70)
    model = compiled(2, 1, 5, metrics=["mae"])
    model.fit(x, y, epochs=2, batch_size=32, validation_data=(x, y), verbose=2, seed=0)
    lines = c_output().split("\n")
    assert lines[-1] == "" and len(lines) == 3
    field = r"\d+\.\d{6}"
    for epoch, line in enumerate(lines[:2], 1):
        assert re.fullmatch(rf"\rEpoch {epoch}/2 - \d+(ms|s) - loss\*: {field} - mae\*: {field} - val_loss: {field} - "
                            rf"val_mae: {field}", line), line
    model.fit(x, y, epochs=1, batch_size=32, verbose=1, seed=0)
    assert c_output().count("\rEpoch 1/1 - ") == 3
    model.fit(x, y, epochs=2, verbose=0, seed=0)
    assert c_output() == ""


def test_a_step_with_an_overflowing_loss_is_skipped_and_said(c_output):
    x, y = regression(20)
    model = compiled(2, 1, 5)
    before = snapshot(model)
    history = model.fit(x * 1e300, y * 1e300, epochs=2, batch_size=-1, verbose=0, seed=0)
    assert snapshot(model) == before
    assert history["loss"] == [float("inf")] * 2
    assert c_output() == "".join(f"WARNING! 1 of the 1 steps of epoch {e} were skipped: their loss or gradient was "
                                 "not finite.\n" for e in (1, 2))


X_BAD = np.array([[0.0, np.nan]] * 4)
Y_BAD = np.array([[np.inf]] * 4)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, x, y: corvane.Model(2, 1).fit(x, y), RuntimeError,
         "You must compile your model before evolving. Use `model.compile(loss)`."),
        (lambda m, x, y: m.compile() or m.fit(x, y), RuntimeError,
         "Please set the loss function uring compilation. Use `model.compile(loss)`."),
        (lambda m, x, y: m.fit(x, y, epochs=-1), ValueError, "epochs must not be negative, got -1."),
        (lambda m, x, y: m.fit(x, y, batch_size=0), ValueError,
         "batch_size must be -1 (one batch) or at least 1, got 0."),
        (lambda m, x, y: m.fit(x, y, learning_rate=0.0), ValueError,
         "learning_rate must be a finite number above 0, got 0."),
        (lambda m, x, y: m.fit(x, y, learning_rate=float("inf")), ValueError,
         "learning_rate must be a finite number above 0, got inf."),
        (lambda m, x, y: m.fit(x, y, beta_1=1.0), ValueError, "beta_1 must be at least 0 and below 1, got 1."),
        (lambda m, x, y: m.fit(x, y, beta_2=-0.5), ValueError, "beta_2 must be at least 0 and below 1, got -0.5."),
        (lambda m, x, y: m.fit(x, y, epsilon=float("nan")), ValueError,
         "epsilon must be a finite number above 0, got nan."),
        (lambda m, x, y: m.fit(x, y, l2=-0.1), ValueError, "l2 must be a finite number not below 0, got -0.1."),
        (lambda m, x, y: m.fit(x, y, l2=float("nan")), ValueError, "l2 must be a finite number not below 0, got nan."),
        (lambda m, x, y: m.fit(x, y, 1, 32, None, 0, 0.1), TypeError,
         "fit() takes at most 6 positional arguments (7 given)"),
        (lambda m, x, y: m.fit(x, y, learning_rate="fast"), TypeError, "must be real number, not str"),
        (lambda m, x, y: m.fit(x, y, seed="a"), TypeError, "seed must be an int or None, got str."),
        (lambda m, x, y: m.fit(x, y, workers=0), ValueError, "workers must be at least 1, got 0."),
        (lambda m, x, y: m.fit(x, y, callbacks=3), TypeError, "callbacks must be a list of callbacks or None, got int."),
        (lambda m, x, y: m.fit(x, y, validation_data=[x, y]), TypeError,
         "validation_data must be a tuple (x_val, y_val) of two NumPy arrays."),
        (lambda m, x, y: m.fit(x.tolist(), y), TypeError, None),
        (lambda m, x, y: m.fit(x[:, :1], y), ValueError,
         "Expected last dimension of x (1) to be equal to the number of inputs of the model (2)"),
        (lambda m, x, y: m.fit(x, y[:5]), ValueError,
         "Expected second dimension of x (10) to be equal to the second dimension of y (5)"),
        (lambda m, x, y: m.fit(x[:0], y[:0]), ValueError, "Expected x to hold at least one sample."),
        (lambda m, x, y: m.fit(x[:, :, None], y), ValueError, None),
        (lambda m, x, y: m.fit(X_BAD, y[:4]), ValueError, "Expected x to hold only finite values, got NaN."),
        (lambda m, x, y: m.fit(x[:4], Y_BAD), ValueError, "Expected y to hold only finite values, got an infinity."),
        (lambda m, x, y: m.fit(x, y, validation_data=(x[:, :1], y)), ValueError,
         "Expected last dimension of x_val (1) to be equal to the number of inputs of the model (2)"),
    ],
    ids=["uncompiled", "no-loss", "epochs-neg", "batch0", "lr0", "lr-inf", "beta1", "beta2", "eps-nan",
         "l2-negative", "l2-nan", "lr-positional", "lr-str", "seed-str", "workers0", "callbacks-int", "val-list", "x-list", "x-width",
         "y-length", "empty", "x-rank", "x-nan", "y-inf", "val-width"],
)
def test_bad_calls_are_refused_before_any_work(call, error, message, c_output):
    model = compiled(2, 1, 4, seed=2)
    before = snapshot(model)
    x, y = regression(10)
    with pytest.raises(error) as info:
        call(model, x, y)
    if message is not None:
        assert str(info.value) == message
    assert snapshot(model) == before
    assert c_output() == ""


class Recorder(Callback):
    def __init__(self, stop_at=None):
        super().__init__()
        self.calls, self.stop_at = [], stop_at

    def on_train_begin(self, logs=None):
        self.calls.append(("begin", logs))

    def on_epoch_end(self, epoch, logs=None):
        self.calls.append((epoch, dict(logs), self.best_model.predict(np.ones((1, 2))).tolist()))
        if epoch == self.stop_at:
            self.model.stop_training = True

    def on_train_end(self, logs=None):
        self.calls.append(("end", logs))


def test_callbacks_see_every_epoch_and_can_stop_the_run():
    x, y = regression(40)
    recorder = Recorder(stop_at=2)
    model = compiled(2, 1, 5)
    history = model.fit(x, y, epochs=10, verbose=0, seed=0, callbacks=[recorder])
    assert len(history["loss"]) == 3
    assert [c[0] for c in recorder.calls] == ["begin", 0, 1, 2, "end"]
    assert [c[1] for c in recorder.calls[1:4]] == [{"loss": v} for v in history["loss"]]
    # The epoch's network is the one the callbacks see; the model ends with the last one.
    assert recorder.calls[3][2] == model.predict(np.ones((1, 2))).tolist()
    assert recorder.calls[1][2] != recorder.calls[3][2]


def test_early_stopping_restores_the_best_epoch():
    # Validated against the opposite targets, the model gets worse as it fits: the first epoch is
    # the best, the second stops the run, and its network comes back.
    x, y = regression(64)
    once = compiled(2, 1, 5)
    once.fit(x, y, epochs=1, verbose=0, seed=4)
    model = compiled(2, 1, 5)
    stopping = EarlyStopping(monitor="val_loss", patience=0, restore_best_weights=True)
    history = model.fit(x, y, epochs=50, validation_data=(x, -y), verbose=0, seed=4, callbacks=[stopping])
    assert len(history["loss"]) == 2 and history["val_loss"][1] > history["val_loss"][0]
    assert model.get_connections() == once.get_connections() and model.get_nodes() == once.get_nodes()


def test_checkpoints_and_csv_logs(tmp_path):
    x, y = regression(40)
    model = compiled(2, 1, 5, metrics=["mae"])
    log = tmp_path / "log.csv"
    history = model.fit(x, y, epochs=3, verbose=0, seed=0,
                        callbacks=[ModelCheckpoint(str(tmp_path / "{epoch}.cv")), CSVLogger(str(log))])
    assert corvane.load(str(tmp_path / "3.cv")).get_connections() == model.get_connections()
    assert corvane.load(str(tmp_path / "1.cv")).get_connections() != model.get_connections()
    with open(log) as handle:
        rows = list(csv.DictReader(handle))
    assert [float(r["loss"]) for r in rows] == pytest.approx(history["loss"])
    assert [float(r["mae"]) for r in rows] == pytest.approx(history["mae"])


def test_a_failing_callback_leaves_the_model_as_it_was():
    class Failing(Callback):
        def on_epoch_end(self, epoch, logs=None):
            if epoch == 1:
                raise LookupError("stop here")

    model = compiled(2, 1, 5)
    before = snapshot(model)
    with pytest.raises(LookupError):
        model.fit(*regression(40), epochs=5, verbose=0, callbacks=[Failing()])
    assert snapshot(model) == before


def test_another_thread_keeps_running_during_fit():
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    x, y = regression(200_000)
    model = compiled(2, 1, 40)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        model.fit(x, y, epochs=5, batch_size=-1, verbose=0, workers=1)
        end = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    during = [t for t in ticks if start <= t <= end]
    # Holding the lock would allow a tick only at the run's few Python calls (one per epoch).
    assert len(during) >= 20, (len(during), end - start)


def test_crossentropy_of_a_sigmoid_output_reaches_the_logistic_regression_fit(tmp_path):
    # Inputs straight into one sigmoid output: lowering binary_crossentropy is logistic
    # regression, whose unpenalised fit scikit-learn solves to high precision.
    from sklearn.linear_model import LogisticRegression
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 2))
    y = (rng.uniform(size=300) < 1 / (1 + np.exp(-(1.5 * x[:, 0] - x[:, 1] + 0.3)))).astype(float)[:, None]
    reference = LogisticRegression(C=np.inf, tol=1e-10, max_iter=10_000).fit(x, y[:, 0])
    model = network_file(tmp_path / "logistic.cv", 3, 2, 1, False, [0.0] * 3, [LINEAR, LINEAR, SIGMOID],
                         [(0, 2, 0.0), (1, 2, 0.0)])
    model.compile(loss="binary_crossentropy")
    model.fit(x, y, epochs=2000, batch_size=-1, verbose=0, seed=0, learning_rate=0.05)
    (_, _, w0), (_, _, w1) = [(s, t, d["weight"]) for s, t, d in model.get_connections()]
    bias = model.get_nodes()[2][1]["bias"]
    assert [w0, w1, bias] == pytest.approx([*reference.coef_[0], reference.intercept_[0]], abs=1e-4)
