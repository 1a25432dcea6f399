"""Export of one network as C99 source (the implementation of Model.to_c and Genome.to_c)."""

from typing import Union

from corvane import Genome, Model

def to_c(network: Union[Model, Genome], name: str) -> str:
    """Model.to_c and Genome.to_c: the network as C99 source text."""
