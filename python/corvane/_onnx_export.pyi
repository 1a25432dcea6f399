"""Export of one network as an ONNX model (the implementation of Model.to_onnx and Genome.to_onnx)."""

from typing import Any, Union

from corvane import Genome, Model

def to_onnx(network: Union[Model, Genome], dtype: Any = "float64") -> Any:
    """Model.to_onnx and Genome.to_onnx: the network as an onnx.ModelProto."""
