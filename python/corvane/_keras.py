"""Conversion to and from Keras functional models.

One single-unit Dense layer per node, named "node" + index, fed by its only source or by a
Concatenate of its sources in ascending order; an input node's layer picks its column of the
input. Keras is imported only inside to_keras; from_keras only reads the object it is given,
through the attributes of older Keras releases or of Keras 3, whichever the object offers.
Networks travel through the arrays of corvane._core._network_arrays and _model_from_arrays,
which check what a network may hold.
"""

import operator

import numpy as np

from corvane import _core

_NAMES = _core._activation_names
_INT32_MAX = 2 ** 31 - 1
_MISSING = object()


# ---- Export.

def _sources_by_node(arrays):
    """Per node, its sources, ascending: of a feed-forward network, whose arrays hold only its
    forward connections (the ones a Dense layer can take)."""
    sources = [[] for _ in arrays["biases"]]
    # The connections come in source-then-target order, so every list comes out ascending.
    for s, t in zip(arrays["sources"].tolist(), arrays["targets"].tolist()):
        sources[t].append(s)
    return sources


def _first_dead_end(n, outputs, sources):
    """The first node from which no output can be reached along forward connections, or -1.

    Keras keeps only the layers an output depends on: such a node would be dropped from the
    export, and the import would then refuse the model for the gap in its node indices.
    """
    reaches = [i >= n - outputs for i in range(n)]
    for t in range(n - 1, -1, -1):
        if reaches[t]:
            for s in sources[t]:
                reaches[s] = True
    return next((i for i in range(n) if not reaches[i]), -1)


def _check_exportable(arrays, sources):
    """An initialised network whose every non-input node has a source (a Dense layer cannot be fed
    by nothing), whose every node leads to an output, and whose codes are known (the others have
    no Keras name)."""
    n, inputs, outputs = len(arrays["biases"]), arrays["inputs"], arrays["outputs"]
    if not (inputs >= 1 and outputs >= 1 and n >= inputs + outputs):
        raise ValueError("A network of %d nodes with %d inputs and %d outputs cannot be converted to Keras."
                         % (n, inputs, outputs))
    codes = arrays["activations"].tolist()
    for i in range(inputs, n):
        if not sources[i]:
            raise ValueError("Node %d has no incoming connection, so the model cannot be converted to Keras." % i)
        if not 0 <= codes[i] < len(_NAMES):
            raise ValueError("Node %d has the unknown activation code %d, so the model cannot be converted to Keras."
                             % (i, codes[i]))
    dead = _first_dead_end(n, outputs, sources)
    if dead >= 0:
        raise ValueError("Node %d leads to no output, so the model cannot be converted to Keras (Keras would drop it)."
                         % dead)


def to_keras(model):
    """Model.to_keras: the model as a Keras functional model."""
    # A copy: the Keras calls run Python code, which could re-initialise the model meanwhile.
    arrays = _core._network_arrays(model)
    if arrays["recurrent"]:
        raise NotImplementedError(
            "Recurrent models cannot yet be converted to Keras. Please use model.save() to save your model.\n")
    sources = _sources_by_node(arrays)
    _check_exportable(arrays, sources)
    weight = dict(zip(zip(arrays["sources"].tolist(), arrays["targets"].tolist()), arrays["weights"].tolist()))
    biases, codes = arrays["biases"].tolist(), arrays["activations"].tolist()
    n, inputs, outputs = len(biases), arrays["inputs"], arrays["outputs"]

    import keras

    layers = keras.layers
    activations = keras.activations
    Dense, Input, Concatenate, Model = layers.Dense, layers.Input, layers.Concatenate, keras.Model
    # Keras 3 takes the input shape as a tuple; older releases accept the tuple as well.
    x = Input((inputs,))
    tensors = []
    for i in range(n):
        function = getattr(activations, "linear" if i < inputs else _NAMES[codes[i]])
        kernel = np.zeros((inputs if i < inputs else len(sources[i]), 1))
        bias = np.zeros(1)
        if i < inputs:
            source = x
            kernel[i, 0] = 1.0
        else:
            feeding = [tensors[s] for s in sources[i]]
            source = feeding[0] if len(feeding) == 1 else Concatenate()(feeding)
            kernel[:, 0] = [weight[(s, i)] for s in sources[i]]
            bias[0] = biases[i]
        layer = Dense(1, activation=function, name="node%d" % i)
        tensors.append(layer(source))
        _call_method(layer, "set_weights", [kernel, bias])
    output = tensors[-1] if outputs == 1 else Concatenate()(tensors[n - outputs:])
    return Model(x, output)


# ---- Import.

def _optional(owner, name):
    return getattr(owner, name, _MISSING)


def _required(owner, name, described):
    """An attribute the format requires; its absence means the object is not an exported model."""
    value = getattr(owner, name, _MISSING)
    if value is _MISSING:
        raise TypeError("%s has no attribute '%s'; from_keras expects a Keras model made by model.to_keras()."
                        % (described, name))
    return value


def _item(sequence, index):
    """Item `index` of a sequence; _MISSING when it has no such item or is no sequence."""
    if isinstance(sequence, dict):
        return _MISSING
    try:
        return sequence[index]
    except (IndexError, TypeError):
        return _MISSING


def _items(sequence, described):
    """The items of a sequence as a list of their own."""
    if type(sequence) in (list, tuple):
        return list(sequence)
    try:
        # Listed from its iterator, so that only the iteration runs the object's code (a length
        # it reports is not asked).
        return list(iter(sequence))
    except Exception:
        raise TypeError("%s is not a sequence." % described) from None


_HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def _type_name(value):
    """The C name of the value's type: "numpy.ndarray" for a type made in C, "Layer" for a class."""
    kind = type(value)
    if kind.__flags__ & _HEAP_TYPE or kind.__module__ == "builtins":
        return kind.__name__
    return kind.__module__ + "." + kind.__name__


def _call_method(owner, name, *args):
    """owner.<name>(*args), refusing an attribute that is not callable with the message of the C API."""
    method = getattr(owner, name)
    if not callable(method):
        raise TypeError("attribute of type '%s' is not callable" % _type_name(method))
    return method(*args)


def _text(value):
    """A str that can be written as UTF-8 (a lone surrogate cannot)."""
    value.encode("utf-8")
    return value


def _layer_name(layer):
    name = _required(layer, "name", "A layer")
    if not isinstance(name, str):
        raise TypeError("A layer's name must be a string.")
    return _text(name)


def _is_node_name(name):
    return name.startswith("node")


def _node_index(name):
    """The decimal index after "node"; nothing else may follow the prefix."""
    digits = name[4:]
    if not digits or len(digits) > 10 or any(c < "0" or c > "9" for c in digits) or int(digits) > _INT32_MAX:
        raise ValueError("The layer '%s' is named like a node layer but does not end in a node index." % name)
    return int(digits)


def _layer_width(layer, name, counted):
    """The width (item 1) of a layer's output shape: from `output_shape` where the layer offers it
    (older Keras gives an input layer a list of shapes), else from the shape of `output`."""
    shape = _optional(layer, "output_shape")
    if shape is _MISSING:
        output = _optional(layer, "output")
        if output is not _MISSING:
            shape = _optional(output, "shape")
    missing = "The output shape of the layer '%s' gives no number of %s." % (name, counted)
    if shape is _MISSING or shape is None:
        raise ValueError(missing)
    if isinstance(shape, list):
        shape = _item(shape, 0)
        if shape is _MISSING:
            raise ValueError(missing)
    item = _item(shape, 1)
    if item is _MISSING or item is None:
        raise ValueError(missing)
    try:
        width = operator.index(item)
    except Exception:
        raise ValueError(missing) from None
    if width < 1 or width > _INT32_MAX:
        raise ValueError("The output shape of the layer '%s' gives %s %s; a model needs at least one."
                         % (name, width, counted))
    return int(width)


def _inbound_layers(layer, name):
    """The layers feeding the first call of `layer`, in argument order: `inbound_layers` of older
    Keras (one layer or a list), or the operations behind the input tensors of Keras 3."""
    owner = "The layer '%s'" % name
    of_layer = " of the layer '%s'" % name
    node = _item(_required(layer, "_inbound_nodes", owner), 0)
    if node is _MISSING:
        raise ValueError(owner + " is not connected to any layer.")
    inbound = _optional(node, "inbound_layers")
    if inbound is not _MISSING:
        return _items(inbound, owner) if isinstance(inbound, (list, tuple)) else [inbound]
    tensors = _optional(node, "input_tensors")
    if tensors is not _MISSING:
        layers = []
        for tensor in _items(tensors, "The input tensors" + of_layer):
            operation = _item(_required(tensor, "_keras_history", "An input tensor" + of_layer), 0)
            if operation is _MISSING:
                raise TypeError("An input tensor%s has no history." % of_layer)
            layers.append(operation)
        return layers
    parents = _required(node, "parent_nodes", "The graph node" + of_layer)
    return [_required(parent, "operation", "A parent node" + of_layer)
            for parent in _items(parents, "The parent nodes" + of_layer)]


def _source_indices(layer, name, index):
    """The source node indices of node `index`, in kernel-row order."""
    inbound = _inbound_layers(layer, name)
    if len(inbound) != 1:
        raise ValueError("The node layer '%s' must have exactly one inbound layer, not %d." % (name, len(inbound)))
    names = [_layer_name(inbound[0])]
    if not _is_node_name(names[0]):
        names = [_layer_name(source) for source in _inbound_layers(inbound[0], names[0])]
    if not names:
        raise ValueError("The node layer '%s' has no source." % name)
    sources = []
    for source in names:
        if not _is_node_name(source):
            raise ValueError("The node layer '%s' is fed by the layer '%s', which is not a node layer."
                             % (name, source))
        j = _node_index(source)
        if j >= index:
            raise ValueError("The node layer '%s' is fed by '%s'; a node can only be fed by lower-numbered nodes."
                             % (name, source))
        if j in sources:
            raise ValueError("The node layer '%s' is fed twice by '%s'." % (name, source))
        sources.append(j)
    return sources


def _doubles(value, min_rank, max_rank):
    """`value` as an array of float64 of min_rank to max_rank dimensions: an array under NumPy's
    safe-casting rule, anything else as NumPy converts it; NumPy's own errors pass through."""
    if isinstance(value, np.ndarray):
        array = value.astype(np.float64, casting="safe", copy=False)
    else:
        array = np.asarray(value, dtype=np.float64)
    if array.ndim < min_rank:
        raise ValueError("object of too small depth for desired array")
    if array.ndim > max_rank:
        raise ValueError("object too deep for desired array")
    return array


def _activation_code(layer, name):
    function = _required(layer, "activation", "The layer '%s'" % name)
    function_name = _required(function, "__name__", "The activation of the layer '%s'" % name)
    if not isinstance(function_name, str):
        raise TypeError("The activation of the layer '%s' has a name that is not a string." % name)
    if _text(function_name) in _NAMES:
        return _NAMES.index(function_name)
    raise ValueError("The layer '%s' uses the activation '%s'; only %s and %s can be converted."
                     % (name, function_name, ", ".join(_NAMES[:-1]), _NAMES[-1]))


def _read_node(layer, name, index):
    """(bias, code, sources, weights) of node `index` from its layer."""
    sources = _source_indices(layer, name, index)
    weights = _call_method(layer, "get_weights")
    kernel, bias = _item(weights, 0), _item(weights, 1)
    if kernel is _MISSING or bias is _MISSING:
        raise ValueError("get_weights() of the layer '%s' must give a kernel and a bias." % name)
    kernel = _doubles(kernel, 1, 2)
    bias = _doubles(bias, 1, 1)
    columns = kernel.shape[1] if kernel.ndim == 2 else 1
    if kernel.shape[0] != len(sources) or columns < 1:
        raise ValueError("The kernel of the layer '%s' has %d rows and %d columns; it needs one row for each of its "
                         "%d sources and at least one column." % (name, kernel.shape[0], columns, len(sources)))
    if bias.shape[0] < 1:
        raise ValueError("The bias of the layer '%s' is empty." % name)
    column = kernel[:, 0] if kernel.ndim == 2 else kernel
    return float(bias[0]), _activation_code(layer, name), sources, column.tolist()


def _read_layout(layers):
    """Pass one: the counts from the first and last layers, and the node layers with their indices."""
    # A list of its own: the attribute reads below run Python code that could change the model's list.
    layers = _items(layers, "The layers of the Keras model")
    if not layers:
        raise ValueError("The Keras model has no layers.")
    inputs, outputs, nodes = -1, 1, []
    for i, layer in enumerate(layers):
        name = _layer_name(layer)
        if _is_node_name(name):
            index = _node_index(name)
            if i == 0:
                raise ValueError("The first layer of the Keras model must be its input layer, not the node layer "
                                 "'%s'." % name)
            nodes.append((layer, name, index))
        elif i == 0:
            inputs = _layer_width(layer, name, "inputs")
        elif i == len(layers) - 1:
            outputs = _layer_width(layer, name, "outputs")
    n = len(nodes)
    if not (inputs >= 1 and outputs >= 1 and n >= inputs + outputs):
        raise ValueError("The Keras model has %d node layers, fewer than its %d inputs plus %d outputs."
                         % (n, inputs, outputs))
    seen = [False] * n
    for _, name, index in nodes:
        if index >= n:
            raise ValueError("The node layer '%s' has an index outside 0 .. %d, the nodes of a model with %d node "
                             "layers." % (name, n - 1, n))
        if seen[index]:
            raise ValueError("Two node layers carry the index %d." % index)
        seen[index] = True
    return inputs, outputs, nodes


def from_keras(keras_model):
    """corvane.from_keras: a new Model with the network of a Keras model that to_keras made."""
    layers = _required(keras_model, "layers", "The object")
    if not isinstance(layers, list):
        raise TypeError("The layers attribute of the Keras model must be a list.")
    inputs, outputs, nodes = _read_layout(layers)
    n = len(nodes)
    # Nothing of the input nodes is exported: they come back with bias 0 and code 0.
    biases, codes = [0.0] * n, [0] * n
    sources, targets, weights = [], [], []
    for layer, name, index in nodes:
        if index >= inputs:
            biases[index], codes[index], feeding, kernel = _read_node(layer, name, index)
            sources += feeding
            targets += [index] * len(feeding)
            weights += kernel
    # The whole network is read before the model is made, so a failure leaves nothing behind.
    return _core._model_from_arrays(inputs, outputs, False, biases, codes, sources, targets, weights)

