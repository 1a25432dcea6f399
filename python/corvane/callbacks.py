"""Callbacks for `Model.evolve` and `Model.func_evolve`: code that runs at the start of a run,
after every epoch and at its end.

Pass them as a list: ``model.evolve(x, y, epochs=1000, callbacks=[EarlyStopping(patience=3)])``.
During a run each callback has:

- ``self.model``: the model being evolved. Its network stays the one it started with until the
  run ends; setting ``self.model.stop_training = True`` ends the run after the current epoch, and
  the model then takes the best member as at a normal end.
- ``self.best_model``: before every ``on_epoch_end``, a compiled copy of the model holding the
  epoch's best network, to save, evaluate or keep. It is a copy: changing it changes nothing of
  the run. The callbacks of a run share it, so one that changes it changes what the callbacks
  after it in the list see.

An exception raised in a callback ends the run and propagates; the model keeps its network.

Resuming a run: save checkpoints with `ModelCheckpoint`, later ``corvane.load`` one, compile it
and call ``evolve`` again. The first population is seeded from the model's network, so the run
goes on from there (its epochs count from 0 again).
"""

import csv
import math
import os
import string

__all__ = ["Callback", "CSVLogger", "EarlyStopping", "ModelCheckpoint"]


class Callback:
    """Base class of the callbacks: every method does nothing; override the ones you need."""

    def __init__(self):
        self.model = None
        self.best_model = None

    def set_model(self, model):
        """Called before the run with the model being evolved."""
        self.model = model

    def on_train_begin(self, logs=None):
        """Called once before the first epoch."""

    def on_epoch_end(self, epoch, logs=None):
        """Called after every epoch (`epoch` counts from 0) with the epoch's values under the history keys."""

    def on_train_end(self, logs=None):
        """Called once after the last epoch with that epoch's values, after the model took its network."""


def _monitored(callback, monitor, logs):
    """The value of `monitor` in `logs`; ValueError naming the keys when the history has none."""
    logs = logs or {}
    if monitor not in logs:
        keys = ", ".join(logs) or "none"
        raise ValueError(
            "%s monitors %r, which is not in the history of this run (its keys: %s)."
            % (type(callback).__name__, monitor, keys)
        )
    return logs[monitor]


class EarlyStopping(Callback):
    """Stops a run when the monitored value has not improved for `patience` epochs.

    An epoch improves on the best one when its value is lower by more than `min_delta` (higher in
    mode "max"). With `restore_best_weights` the model ends with the network of the best epoch
    instead of the last one.
    """

    def __init__(self, monitor="val_loss", min_delta=0.0, patience=0, mode="min", restore_best_weights=False):
        super().__init__()
        if mode not in ("min", "max"):
            raise ValueError("EarlyStopping mode must be 'min' or 'max', got %r." % (mode,))
        if patience < 0:
            raise ValueError("EarlyStopping patience must not be negative, got %r." % (patience,))
        self.monitor = monitor
        self.min_delta = abs(min_delta)
        self.patience = patience
        self.mode = mode
        self.restore_best_weights = restore_best_weights
        self._reset()

    def _reset(self):
        self.wait = 0
        self.stopped_epoch = 0
        self.best = math.inf if self.mode == "min" else -math.inf
        self.best_epoch = 0
        self.best_weights = None

    def _improves(self, value):
        if self.mode == "min":
            return value + self.min_delta < self.best
        return value - self.min_delta > self.best

    def on_train_begin(self, logs=None):
        self._reset()

    def on_epoch_end(self, epoch, logs=None):
        value = _monitored(self, self.monitor, logs)
        if self.restore_best_weights and self.best_weights is None:
            self.best_weights = self.best_model
            self.best_epoch = epoch
        self.wait += 1
        if self._improves(value):
            self.best = value
            self.best_epoch = epoch
            self.wait = 0
            if self.restore_best_weights:
                self.best_weights = self.best_model
            return
        if self.wait >= self.patience and epoch > 0:
            self.stopped_epoch = epoch
            self.model.stop_training = True

    def on_train_end(self, logs=None):
        if self.restore_best_weights and self.best_weights is not None:
            self.model._set_network(self.best_weights)


def _new_file_beside(path):
    """Creates a new empty file with a random name in the folder of `path` and returns its name.

    It is made as open() makes files (mode 0o666 less the umask), not with the owner-only mode
    of tempfile.mkstemp, so that a file renamed from it can be read by whoever can read one that
    Model.save wrote.
    """
    directory = os.path.dirname(os.path.abspath(path))
    for _ in range(100):
        name = os.path.join(directory, ".%s.cv.tmp" % os.urandom(8).hex())
        try:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return name
        except FileExistsError:
            continue
    raise FileExistsError("found no free name for a temporary file in %r" % directory)


def _save_atomically(model, path):
    """Writes `model` to a new file beside `path`, then renames it over `path`: a reader never
    sees a partial file, and a failed write leaves the previous one."""
    temporary = _new_file_beside(path)
    try:
        model.save(temporary)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


# What a field of a checkpoint path is checked against: epoch and size are ints, every other
# history value is a float.
_INT_KEYS = ("epoch", "size")


def _path_pattern_fault(pattern):
    """Why `pattern` is not a checkpoint path pattern, or None when it is one.

    A field is a key's name with an optional format spec ({epoch:03d}, {val_loss:.4f}): no
    positions, no attribute or index access (they could reach any attribute of the value), no
    conversions, no fields inside a spec, and a spec that formats a value of the key's type."""
    try:
        fields = [(name, conversion, spec) for _, name, spec, conversion in string.Formatter().parse(pattern)
                  if name is not None]
    except ValueError:
        return "a '{' or '}' opens or closes no field (write '{{' or '}}' for a brace)"
    for name, conversion, spec in fields:
        field = "{%s%s%s}" % (name, "!" + conversion if conversion else "", ":" + spec if spec else "")
        if name == "" or name.isdigit():
            return "%s names no history key" % field
        if "." in name or "[" in name:
            return "%s reaches into a value; a field holds only a key's name" % field
        if conversion:
            return "%s converts the value; only a format spec may follow the name" % field
        if "{" in spec or "}" in spec:
            return "%s has a field inside its format spec" % field
        try:
            format(1 if name in _INT_KEYS else 0.5, spec)
        except (ValueError, TypeError) as error:
            return "%s has a format spec that does not apply to the %s values of %r (%s)" % (
                field, "int" if name in _INT_KEYS else "float", name, error)
    return None


class ModelCheckpoint(Callback):
    """Saves the epoch's best network to a `.cv` file after every epoch.

    `filepath` may hold ``{epoch}`` (counted from 1) and any history key, each with an optional
    format spec as in ``str.format``: ``"ckpt-{epoch:03d}-{val_loss:.4f}.cv"``. Anything else in
    braces (a position, an attribute, an index, a conversion) is refused with ValueError when the
    callback is made. With `save_best_only` a file is written only when the monitored value is
    lower than at every earlier epoch. Every file is written atomically (a temporary file renamed
    into place).
    """

    def __init__(self, filepath, monitor="val_loss", save_best_only=False):
        super().__init__()
        self.filepath = os.fspath(filepath)
        if not isinstance(self.filepath, str):  # a bytes path: it could not be formatted
            raise TypeError("ModelCheckpoint filepath must be a str or an os.PathLike of str, got %s."
                            % type(filepath).__name__)
        self._check_pattern()
        self.monitor = monitor
        self.save_best_only = save_best_only
        self.best = math.inf

    def _check_pattern(self):
        fault = _path_pattern_fault(self.filepath)
        if fault is not None:
            raise ValueError("ModelCheckpoint filepath %r is not a pattern of history keys: %s." % (self.filepath, fault))

    def on_train_begin(self, logs=None):
        self._check_pattern()  # filepath may have been set after construction
        self.best = math.inf

    def on_epoch_end(self, epoch, logs=None):
        logs = logs or {}
        if self.save_best_only:
            value = _monitored(self, self.monitor, logs)
            if not value < self.best:
                return
            self.best = value
        try:
            path = self.filepath.format(epoch=epoch + 1, **logs)
        except KeyError as error:
            raise ValueError(
                "ModelCheckpoint filepath %r names %s, which is not in the history of this run (its keys: epoch, %s)."
                % (self.filepath, error, ", ".join(logs))
            ) from None
        _save_atomically(self.best_model, path)


# A separator that a CSV reader could not split back on: the quote, NUL, and every line break
# (those of str.splitlines, which some readers honour).
_NOT_SEPARATORS = '"\0\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029'


def _check_separator(separator):
    if not isinstance(separator, str):
        raise TypeError("CSVLogger separator must be a str, got %s." % type(separator).__name__)
    if len(separator) != 1 or separator in _NOT_SEPARATORS:
        raise ValueError("CSVLogger separator must be one character other than a quote, NUL or a line break, "
                         "got %r." % (separator,))


def _first_row_and_ending(filename, separator):
    """The first row of an existing CSV file as `separator` splits it, and whether the file ends
    with a line break (a row appended after a last line without one would join it)."""
    with open(filename, newline="") as file:
        try:
            first = next(csv.reader(file, delimiter=separator), [])
        except (csv.Error, UnicodeDecodeError):  # no header this logger could have written
            first = None
    with open(filename, "rb") as file:
        file.seek(-1, os.SEEK_END)
        ends_line = file.read(1) in (b"\n", b"\r")
    return first, ends_line


class CSVLogger(Callback):
    """Writes the history to a CSV file as the run goes: a header of "epoch" and the history keys,
    then one row per epoch, flushed when written.

    `separator` is one character other than a quote, NUL or a line break. With `append` a file
    that exists is continued (its header is not written again); its header must be the run's
    ("epoch" and the same keys in the same order), else the first epoch ends the run with
    ValueError and the file is left as it was."""

    def __init__(self, filename, separator=",", append=False):
        super().__init__()
        _check_separator(separator)
        self.filename = os.fspath(filename)
        self.separator = separator
        self.append = append
        self._file = None
        self._writer = None
        self._keys = None
        self._continued = False
        self._old_header = None
        self._ends_line = True

    def on_train_begin(self, logs=None):
        self.on_train_end()  # a run that failed left its file open
        _check_separator(self.separator)  # set after construction, it would break the file
        continued = self.append and os.path.exists(self.filename) and os.path.getsize(self.filename) > 0
        self._old_header, self._ends_line = None, True
        if continued:
            self._old_header, self._ends_line = _first_row_and_ending(self.filename, self.separator)
            self._file = open(self.filename, "a", newline="")
        else:
            self._file = open(self.filename, "w", newline="")
        self._writer = csv.writer(self._file, delimiter=self.separator)
        self._keys = None
        self._continued = continued

    def on_epoch_end(self, epoch, logs=None):
        logs = logs or {}
        if self._keys is None:
            keys = list(logs)
            header = ["epoch"] + keys
            if not self._continued:
                self._writer.writerow(header)
            elif self._old_header != header:
                raise ValueError(
                    "CSVLogger cannot append to %r: its header %s is not this run's %r. The file is left as it "
                    "was; log to another file, or pass append=False to replace it."
                    % (self.filename, "(unreadable)" if self._old_header is None else repr(self._old_header), header))
            elif not self._ends_line:
                self._file.write("\r\n")
            self._keys = keys
        self._writer.writerow([epoch] + [logs.get(key, "") for key in self._keys])
        self._file.flush()

    def on_train_end(self, logs=None):
        if self._file is not None:
            self._file.close()
            self._file = None
