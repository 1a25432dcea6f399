"""Corvane allows training models through neuro-evolution."""

from typing import Any, Callable, Dict, List, Literal, Optional, Protocol, SupportsFloat, Tuple, Type, TypedDict, Union

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

from . import callbacks as callbacks
from . import optimizers as optimizers
from ._layered import layered_model as layered_model

__all__ = ["Genome", "Model", "__version__", "callbacks", "from_keras", "layered_model", "load", "optimizers"]

__version__: str

# Any NumPy array; the module converts the elements to float64 (integers and booleans too).
_Array = npt.NDArray[Any]
_Float64Array = npt.NDArray[np.float64]

class _NodeData(TypedDict):
    bias: float
    activation: str  # "sigmoid", "tanh", "relu" or "linear"

class _ConnectionData(TypedDict):
    weight: float

# (index, {"bias": ..., "activation": ...})
_Node = Tuple[int, _NodeData]
# (source, target, {"weight": ...})
_Connection = Tuple[int, int, _ConnectionData]
# The precision of to_onnx: its names, NumPy types or dtypes (native byte order).
_OnnxDtype = Union[
    Literal["float64", "float32"],
    Type[np.float64],
    Type[np.float32],
    Type[float],
    np.dtype[np.float64],
    np.dtype[np.float32],
]
# "loss", each metric, "val_loss", "val_" + each metric and "size": one value per epoch
_History = Dict[str, List[float]]

# What evolve and func_evolve call: corvane.callbacks.Callback or any object with these methods.
class _Callback(Protocol):
    def on_train_begin(self, logs: Optional[Dict[str, Any]] = ...) -> None: ...
    def on_epoch_end(self, epoch: int, logs: Optional[Dict[str, Any]] = ...) -> None: ...
    def on_train_end(self, logs: Optional[Dict[str, Any]] = ...) -> None: ...

@disjoint_base
class Model:
    """A Corvane model that can be evolved on datasets and fitness functions."""

    @property
    def size(self) -> int:
        """Total number of nodes in the model (including inputs and outputs)."""
    @property
    def inputs(self) -> int:
        """The number of inputs of the model."""
    @property
    def outputs(self) -> int:
        """The number of outputs of the model."""
    @property
    def recurrent(self) -> bool:
        """Returns whether the network is recurrent or not."""
    @recurrent.setter
    def recurrent(self, value: bool) -> None: ...
    @property
    def stop_training(self) -> bool:
        """Set to True by a callback to end evolve, func_evolve or fit after the current epoch."""
    @stop_training.setter
    def stop_training(self, value: object) -> None: ...
    def __init__(
        self, inputs: int, outputs: int, size: int = -1, recurrent: bool = False, *, seed: Optional[int] = None
    ) -> None: ...
    def evolve(
        self,
        x_train: _Array,
        y_train: _Array,
        pop_size: int = 100,
        batch_size: int = -1,
        epochs: int = 100,
        validation_data: Optional[Tuple[_Array, _Array]] = None,
        verbose: int = 1,
        *,
        seed: Optional[int] = None,
        workers: Optional[int] = None,
        callbacks: Optional[List[_Callback]] = None,
    ) -> _History:
        """Evolves the network on a given dataset.

        x_train and y_train have the shapes (samples, inputs) and (samples, outputs), or for a recurrent model
        (series, steps, inputs) and (series, steps, outputs). Every generation measures the population of
        `pop_size` networks and as many children on one mini-batch of `batch_size` samples (-1: one batch of all),
        so an epoch is one generation per batch; the model then takes the best member of the last generation.
        `validation_data` is a pair (x, y) measured after every epoch. `verbose` is 0 (silent), 1 (a line per
        batch) or 2 (a line per epoch). `seed` (an int from 0 to `2**64 - 1`) makes the run reproducible,
        `workers` is the number of threads (None: every core; no result depends on it) and `callbacks` a list of
        callbacks (corvane.callbacks). The model must be compiled with a loss.

        Returns the history: a dict of lists with one value per epoch, under "loss", each metric, `"val_"` and
        each of them with validation_data, and "size" with that monitor. An interrupted or failed call leaves the
        model as it was.
        """
    def func_evolve(
        self,
        train_func: Callable[[List[Genome]], _Array],
        pop_size: int = 100,
        epochs: int = 100,
        verbose: int = 1,
        validation_func: Optional[Callable[[Genome], SupportsFloat]] = None,
        *,
        seed: Optional[int] = None,
        workers: Optional[int] = None,
        callbacks: Optional[List[_Callback]] = None,
    ) -> _History:
        """Evolves the network on a given fitness function.

        Every generation, `train_func` gets a list of 2 x `pop_size` Genome objects (the population and its
        children) and returns a NumPy array of one loss per genome: lower is better. An epoch is one generation;
        the model then takes the best member of the last one. `validation_func`, when given, is called with the
        generation's best genome and returns a number, recorded as `"val_loss"`. `verbose`, `seed`, `workers` and
        `callbacks` work as in evolve. Each genome holds a network of its own and may be kept after the call.
        Compiling first is needed only for the optimizer and monitors: loss and metrics are optional.

        Returns the history: a dict of lists with one value per epoch ("loss", and "val_loss" and "size" when
        measured). An interrupted or failed call leaves the model as it was.
        """
    def fit(
        self,
        x: _Array,
        y: _Array,
        epochs: int = 300,
        batch_size: int = 32,
        validation_data: Optional[Tuple[_Array, _Array]] = None,
        verbose: int = 1,
        *,
        seed: Optional[int] = None,
        workers: Optional[int] = None,
        callbacks: Optional[List[_Callback]] = None,
        learning_rate: float = 0.01,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-08,
        l2: float = 0.0,
    ) -> _History:
        """Trains the weights and biases of the network on a given dataset by gradient descent.

        Nodes, connections and activations stay as they are; every connection's weight and every
        non-input node's bias is trained with Adam (learning_rate, beta_1, beta_2, epsilon) on the
        compiled loss plus l2 times the sum of the squared connection weights (weight decay: each
        weight's gradient gains 2 * l2 * weight; biases are not penalised and the history reports
        the compiled loss alone), in mini-batches of batch_size samples (series for a recurrent
        model; -1 for one batch of all), reshuffled every epoch from `seed`. The same seed gives the
        same weights whatever `workers` is. Returns the history dict of evolve: "loss" and each metric (the
        mean of the batches' values, measured before each step), `"val_"` + each with
        validation_data. Callbacks work as in evolve, given the network after each epoch.

        x and y must hold finite values (ValueError otherwise). A step whose loss or gradient is
        not finite (an overflow) is skipped, with a warning line at the end of its epoch, so no
        bad number ever enters the weights. An interrupted or failed call leaves the model as it
        was.
        """
    def predict(self, x: _Array, /) -> _Float64Array:
        """Predict the the outputs for a given set of samples."""
    def evaluate(self, x: _Array, y: _Array, /) -> List[float]:
        """Evaluate the the network based on the compiled losses/metrics on a given dataset."""
    def compile(
        self,
        optimizer: Union[optimizers.Alpha, optimizers.Genetic, str] = "alpha",
        loss: str = "",
        metrics: List[str] = [],
        monitors: List[str] = [],
    ) -> None:
        """Configure the losses, metrics and monitors for evolution. For `model.evolve_func`, losses and metrics are optional."""
    def get_nodes(self) -> List[_Node]:
        """Returns a list of nodes contained in the network."""
    def get_connections(self) -> List[_Connection]:
        """Returns a list of connections contained in the network.

        One tuple (source, target, {"weight": w}) per connection, in order of source
        then target. The nodes are numbered inputs first, outputs last.
        """
    def to_keras(self) -> Any:
        """Convert the Corvane model to a Keras model.

        A Keras functional model of one single-unit Dense layer per node (named
        "node" and its index) that computes what predict computes. Needs Keras (the
        extra 'keras'); feed-forward models only, and ValueError for a network with a
        node that leads to no output.
        """
    def to_c(self, name: str) -> str:
        """Returns C99 source text computing the network with no dependency beyond <math.h> and <stddef.h>. Feed-forward: `void NAME_predict(const double *input, double *output)`. Recurrent: the type `NAME_state`, `size_t NAME_state_size(void)`, `void NAME_clear(NAME_state *state)` and `void NAME_predict(NAME_state *state, const double *input, double *output)`, one step as predict takes it. `name` must be a C identifier that is not a keyword; every function and type the text defines starts with it."""
    # An onnx.ModelProto (the onnx package is optional, so it is not named here).
    def to_onnx(self, *, dtype: _OnnxDtype = "float64") -> Any:
        """Returns the network as an onnx.ModelProto (needs the onnx package: the extra 'onnx'). One input 'input' of shape (batch, inputs) and one output 'output' of shape (batch, outputs) for a feed-forward network; (batch, steps, inputs) and (batch, steps, outputs) for a recurrent one, each series run from a cleared state as predict runs a 3-D array. `dtype` is 'float64' (the default) or 'float32' (or the NumPy dtype or type of either): the precision of the input, the output and every computation."""
    def save(self, path: str, /) -> None:
        """Saves the model using the '.cv' format."""
    def clear(self) -> None:
        """Clears the recurrent state of the model, preparing it for a new sequence of inputs."""
    def summary(self) -> None:
        """Prints a table of the nodes of the network (index, role, activation, bias, in-degree) with its totals."""
    def to_dot(self) -> str:
        """Returns the network as Graphviz DOT text: nodes in ranks by depth, activation on each node, edge width and colour by weight, recurrent and self connections dashed."""
    # pickle, copy.copy and copy.deepcopy: the network, the mode and the compile settings.
    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...], Tuple[Any, ...]]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...

@disjoint_base
class Genome:
    """A lightweight Corvane model that can only be used for predictions."""

    @property
    def inputs(self) -> int:
        """The number of inputs of the model."""
    @property
    def outputs(self) -> int:
        """The number of outputs of the model."""
    @property
    def recurrent(self) -> bool:
        """If the model is recurrent or not."""
    def __init__(self, inputs: int, outputs: int, recurrent: bool = False) -> None: ...
    def predict(self, x: _Array, /) -> _Float64Array:
        """Predict the the outputs for a given set of samples."""
    def clear(self) -> None:
        """Clears the recurrent state of the genome, preparing it for a new sequence of inputs."""
    def to_dot(self) -> str:
        """Returns the network as Graphviz DOT text: nodes in ranks by depth, activation on each node, edge width and colour by weight, recurrent and self connections dashed."""
    def to_c(self, name: str) -> str:
        """Returns C99 source text computing the network with no dependency beyond <math.h> and <stddef.h>. Feed-forward: `void NAME_predict(const double *input, double *output)`. Recurrent: the type `NAME_state`, `size_t NAME_state_size(void)`, `void NAME_clear(NAME_state *state)` and `void NAME_predict(NAME_state *state, const double *input, double *output)`, one step as predict takes it. `name` must be a C identifier that is not a keyword; every function and type the text defines starts with it."""
    # An onnx.ModelProto (the onnx package is optional, so it is not named here).
    def to_onnx(self, *, dtype: _OnnxDtype = "float64") -> Any:
        """Returns the network as an onnx.ModelProto (needs the onnx package: the extra 'onnx'). One input 'input' of shape (batch, inputs) and one output 'output' of shape (batch, outputs) for a feed-forward network; (batch, steps, inputs) and (batch, steps, outputs) for a recurrent one, each series run from a cleared state as predict runs a 3-D array. `dtype` is 'float64' (the default) or 'float32' (or the NumPy dtype or type of either): the precision of the input, the output and every computation."""
    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...], Tuple[Any, ...]]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...

def load(path: str, /) -> Model:
    """Load a model saved in the '.cv' format.

    Returns a new Model with the saved network, which predicts bit for bit as the
    saved one. The file holds the network only: the model is not compiled.
    ValueError for a file that does not hold a valid network, OSError when it
    cannot be read.
    """


# ---- Private: the network as arrays, which the conversions written in Python (corvane._keras)
# read and build networks through.

# The activation names, indexed by code.
_activation_names: Tuple[str, ...]

class _NetworkArrays(TypedDict):
    inputs: int
    outputs: int
    recurrent: bool
    biases: npt.NDArray[np.float64]  # one per node
    activations: npt.NDArray[np.int32]  # one code per node
    sources: npt.NDArray[np.int32]  # one per connection
    targets: npt.NDArray[np.int32]
    weights: npt.NDArray[np.float64]

def _network_arrays(network: Union[Model, Genome], /) -> _NetworkArrays:
    """The network of a Model or Genome as a dict: inputs, outputs and recurrent, per node 'biases' (float64) and 'activations' (int32 codes), and per connection 'sources', 'targets' (int32) and 'weights' (float64): the connections a saved file keeps, in source-then-target order."""

def _model_from_arrays(
    inputs: int,
    outputs: int,
    recurrent: bool,
    biases: npt.ArrayLike,
    activations: npt.ArrayLike,
    sources: npt.ArrayLike,
    targets: npt.ArrayLike,
    weights: npt.ArrayLike,
    /,
) -> Model:
    """A new Model with the nodes and connections of these arrays, in the form _network_arrays gives (the connections in any order). ValueError when the counts cannot hold a model, the lengths disagree, or a connection names a node outside the network or a pair named before."""

def from_keras(keras_model: Any, /) -> Model:
    """Convert a Keras model to a Corvane model. This only works for Keras models that have been exported from Corvane using `model.to_keras()` with unmodified architecture."""
