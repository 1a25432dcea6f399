"""corvane.layered_model: a Model whose network is a stack of fully connected layers."""

from typing import Literal, Optional, Sequence, Union

from corvane import Model

def layered_model(
    inputs: int,
    outputs: int,
    hidden: Union[int, Sequence[int]] = 16,
    *,
    activation: Literal["sigmoid", "tanh", "relu", "linear"] = "tanh",
    output_activation: Literal["sigmoid", "tanh", "relu", "linear"] = "linear",
    direct: bool = False,
    weights: Literal["zero", "random"] = "zero",
    recurrent: bool = False,
    seed: Optional[int] = None,
) -> Model: ...
