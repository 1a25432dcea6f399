"""Conversion to and from Keras functional models (the implementations of Model.to_keras and corvane.from_keras)."""

from typing import Any

from corvane import Model

def to_keras(model: Model) -> Any:
    """Model.to_keras: the model as a Keras functional model."""

def from_keras(keras_model: Any) -> Model:
    """corvane.from_keras: a new Model with the network of a Keras model that to_keras made."""
