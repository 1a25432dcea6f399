"""Corvane allows training models through neuro-evolution."""

# The types and functions are compiled (corvane._core); their names keep "corvane" as module.
from corvane._core import Genome, Model, from_keras, load
# The network as arrays, for conversions written in Python (corvane._keras and those to come).
from corvane._core import _activation_names, _model_from_arrays, _network_arrays
from corvane import callbacks, optimizers
from corvane._layered import layered_model


def _package_version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("corvane")
    except PackageNotFoundError:  # run from a source or build tree that was never installed
        return "0+unknown"


__version__ = _package_version()

__all__ = ["Genome", "Model", "__version__", "callbacks", "from_keras", "layered_model", "load", "optimizers"]
