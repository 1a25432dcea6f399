"""Export of one network as an ONNX model, in double precision or in float32.

The graph computes what predict computes, a level of nodes at a time rather than a node at a time:

- A node's level is 1 + the highest level among its sources below it (the inputs are level 0, a
  node without such sources is level 1). Every source below a node is computed before it, in a
  lower level, so a level's sums are one matrix product of the values known so far (the inputs
  and the levels before, side by side in one tensor) plus the level's biases. In recurrent mode a
  source at or above a node gives its value of the previous step: those terms are one matrix
  product of the previous step's values per step, added to the level's part of it. The levels
  follow the forward dependencies alone, so a recurrent network has as many levels as its
  feed-forward part.
- Within a level the nodes are ordered by activation, and each run of one activation is a slice
  of the level's sums that goes through that activation alone; a node of an unknown activation
  code gives 0, as in predict.
- sigmoid is 1 / (1 + e^-x) as corvane writes it, the product giving -x directly (the weights
  and bias of a sigmoid node are negated in its column, which changes no rounding) (the runtime's own Sigmoid differs from it for
  large negative sums); relu is x where x > 0 and 0 elsewhere (a NaN sum gives 0, as in predict,
  where the runtime's Relu would keep the NaN); tanh and exp are the runtime's own, within 1e-15
  relative of corvane's over the whole double range. corvane's exp clamps its argument at 709.8
  only to keep its exponent in range: e^x overflows to infinity from about 709.78 on, so there
  it is infinite as the runtime's Exp is, and sigmoid gives 0 below about -709.78 in both.
- A recurrent network runs its steps in a Scan that carries every computed node's value; the
  state starts at 0 for every series, as predict runs a 3-D array.

A matrix product adds a node's terms in another order than predict does (the bias first, then
each source in ascending order), and the runtime's exp and tanh are not corvane's: in double
precision the results agree within 1e-12 of each output's largest magnitude over a batch, less
closely where the terms of a sum cancel to far below their own size or where a chaotic recurrent
network lets a rounding difference grow from step to step. One difference is not a rounding: a product multiplies every value
of the tensor by the weights of the level, zeros of absent connections included, so an infinite
or NaN node value makes NaN the sums of the nodes of later levels that do not read it (in predict
they stay finite). Infinite or NaN weights and biases give what predict gives.
"""

import numpy as np

from corvane import _core

_NAMES = _core._activation_names
_CODES = {name: code for code, name in enumerate(_NAMES)}
# The opset and IR version of the file: old enough for every runtime of the last years, new enough
# for every operator used (Scan with axes, Where, Expand).
_OPSET = 17
_IR_VERSION = 8

_DTYPE_TEXT = "to_onnx() argument 'dtype' must be 'float64' or 'float32'"


def _check_dtype(dtype):
    """The NumPy dtype for `dtype`: the strings 'float64' and 'float32', the NumPy dtypes of those
    (native byte order), numpy.float64, numpy.float32 and float."""
    if isinstance(dtype, str):
        if dtype in ("float64", "float32"):
            return np.dtype(dtype)
        raise ValueError("%s, not %r." % (_DTYPE_TEXT, dtype))
    if isinstance(dtype, np.dtype):
        if dtype in (np.dtype(np.float64), np.dtype(np.float32)) and dtype.isnative:
            return dtype
        raise ValueError("%s, not %r." % (_DTYPE_TEXT, dtype))
    if isinstance(dtype, type):
        if dtype in (np.float64, np.float32, float):
            return np.dtype(dtype)
        raise ValueError("%s, not %s." % (_DTYPE_TEXT, dtype.__name__))
    raise TypeError("%s (a str, a NumPy dtype or a NumPy float type), not %s."
                    % (_DTYPE_TEXT, type(dtype).__name__))


def _import_onnx():
    try:
        import onnx
    except ImportError as error:
        raise ImportError("to_onnx() needs the onnx package, which is not installed: install corvane's onnx "
                          "extra (pip install 'corvane[onnx]', which brings onnx and onnxruntime) or "
                          "pip install onnx.") from error
    return onnx


class _Plan:
    """The levels of a network and where each node's value sits in the tensor of known values."""

    def __init__(self, arrays):
        self.inputs, self.outputs = arrays["inputs"], arrays["outputs"]
        self.recurrent = bool(arrays["recurrent"])
        self.biases = arrays["biases"].tolist()
        self.codes = arrays["activations"].tolist()
        n = self.n = len(self.biases)
        # Per computed node: (source, weight) of the sources below it and of those at or above it
        # (read in recurrent mode only, as predict reads them).
        self.forward = [[] for _ in range(n)]
        self.backward = [[] for _ in range(n)]
        for s, t, w in zip(arrays["sources"].tolist(), arrays["targets"].tolist(), arrays["weights"].tolist()):
            if t < self.inputs:
                continue
            if s < t:
                self.forward[t].append((s, w))
            elif self.recurrent:
                self.backward[t].append((s, w))
        level = [0] * n
        for k in range(self.inputs, n):
            level[k] = 1 + max((level[s] for s, _ in self.forward[k]), default=0)
        self.levels = [[] for _ in range(max(level[self.inputs:], default=0))]
        for k in range(self.inputs, n):
            self.levels[level[k] - 1].append(k)
        # Within a level, the nodes of one activation side by side (then by index).
        for nodes in self.levels:
            nodes.sort(key=lambda k: (self.codes[k], k))
        # The column of each node in the tensor of known values: the inputs, then level after level.
        order = list(range(self.inputs)) + [k for nodes in self.levels for k in nodes]
        self.column = [0] * n
        for c, k in enumerate(order):
            self.column[k] = c
        self.has_backward = any(self.backward[k] for k in range(self.inputs, n))


class _Builder:
    """Collects the nodes and constants of a graph under unique names."""

    def __init__(self, onnx, dtype, prefix):
        self.onnx, self.helper = onnx, onnx.helper
        self.dtype = dtype
        self.prefix = prefix
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return "%s%s_%d" % (self.prefix, hint, self.count)

    def constant(self, hint, values, dtype=None):
        name = self.name(hint)
        array = np.asarray(values, dtype=dtype if dtype is not None else self.dtype)
        self.initializers.append(self.onnx.numpy_helper.from_array(array, name))
        return name

    def op(self, kind, inputs, hint=None, **attributes):
        output = self.name(hint or kind.lower())
        self.nodes.append(self.helper.make_node(kind, inputs, [output], name=output, **attributes))
        return output


class _Constants:
    """The shared constants of the outer graph, each made when it is first used (an unused one
    would make the runtime warn)."""

    def __init__(self, builder, values):
        self.builder, self.values, self.names = builder, values, {}

    def __getitem__(self, key):
        if key not in self.names:
            value, dtype = self.values[key]
            self.names[key] = self.builder.constant(key, value, dtype)
        return self.names[key]


def _activation(b, sums, code, constants):
    """The values of a run of nodes of one activation from their sums (negated sums for sigmoid)."""
    if code == _CODES["sigmoid"]:
        # 1 / (1 + e^-x); the product gave -x directly (its weights and bias negated).
        return b.op("Div", [constants["one"], b.op("Add", [constants["one"], b.op("Exp", [sums])])], "sigmoid")
    if code == _CODES["tanh"]:
        return b.op("Tanh", [sums])
    if code == _CODES["relu"]:
        return b.op("Where", [b.op("Greater", [sums, constants["zero"]]), sums, constants["zero"]], "relu")
    if code == _CODES["linear"]:
        return sums
    return b.op("Where", [constants["false"], sums, constants["zero"]], "zeros")  # zeros of the sums' shape


def _runs(codes):
    """(first, end, code) of each run of equal codes."""
    runs, first = [], 0
    for j in range(1, len(codes) + 1):
        if j == len(codes) or codes[j] != codes[first]:
            runs.append((first, j, codes[first]))
            first = j
    return runs


def _step(plan, b, known, state, batch, constants):
    """The graph of one pass: from the tensor of known values (batch, inputs) and, in recurrent
    mode, the previous values of the computed nodes (batch, n - inputs) in column order, to the
    tensor of every node's value (batch, n) in column order."""
    inputs = plan.inputs
    # A sigmoid node's product gives its negated sum (weights and bias negated: exact, and the
    # rounding of each step is the same up to the sign), so e^-x needs no negation of its own.
    sign = [-1.0 if code == _CODES["sigmoid"] else 1.0 for code in plan.codes]
    carried = None
    if state is not None and plan.has_backward:
        # The terms of the previous step's values and the biases, every computed node at once.
        rows = np.zeros((plan.n - inputs, plan.n - inputs))
        bias = np.zeros(plan.n - inputs)
        for k in range(inputs, plan.n):
            bias[plan.column[k] - inputs] = sign[k] * plan.biases[k]
            for s, w in plan.backward[k]:
                rows[plan.column[s] - inputs, plan.column[k] - inputs] = sign[k] * w
        carried = b.op("Gemm", [state, b.constant("recurrent_weights", rows),
                                b.constant("biases", bias)], "carried")
    width = inputs
    for nodes in plan.levels:
        count = len(nodes)
        first = width
        if carried is not None:
            part = b.op("Slice", [carried, b.constant("start", [first - inputs], np.int64),
                                  b.constant("end", [first - inputs + count], np.int64),
                                  constants["axis1"]], "carried_part")
        else:
            part = b.constant("biases", [sign[k] * plan.biases[k] for k in nodes])
        if any(plan.forward[k] for k in nodes):
            weights = np.zeros((width, count))
            for j, k in enumerate(nodes):
                for s, w in plan.forward[k]:
                    weights[plan.column[s], j] = sign[k] * w
            sums = b.op("Gemm", [known, b.constant("weights", weights), part], "sums")
        elif carried is not None:
            sums = part
        else:
            sums = b.op("Expand", [part, b.op("Concat", [batch, b.constant("count", [count], np.int64)], axis=0)],
                        "sums")
        # The level's nodes are ordered by activation: each run of one activation is a slice.
        runs = _runs([plan.codes[k] for k in nodes])
        if len(runs) == 1:
            values = [_activation(b, sums, runs[0][2], constants)]
        else:
            values = [_activation(b, b.op("Slice", [sums, b.constant("start", [start], np.int64),
                                                    b.constant("end", [end], np.int64), constants["axis1"]],
                                          "run"), code, constants)
                      for start, end, code in runs]
        known = b.op("Concat", [known] + values, "known", axis=1)
        width += count
    return known


def to_onnx(network, dtype="float64"):
    """Model.to_onnx and Genome.to_onnx: the network as an onnx.ModelProto."""
    dtype = _check_dtype(dtype)
    onnx = _import_onnx()
    helper, TensorProto = onnx.helper, onnx.TensorProto
    arrays = _core._network_arrays(network)
    n, inputs, outputs = len(arrays["biases"]), arrays["inputs"], arrays["outputs"]
    if not (inputs >= 1 and outputs >= 1 and n >= inputs + outputs):
        raise ValueError("A network of %d nodes with %d inputs and %d outputs cannot be exported to ONNX."
                         % (n, inputs, outputs))
    plan = _Plan(arrays)
    element = TensorProto.DOUBLE if dtype == np.float64 else TensorProto.FLOAT
    out_columns = [plan.column[k] for k in range(plan.n - plan.outputs, plan.n)]

    b = _Builder(onnx, dtype, "")
    constants = _Constants(b, {"one": (1.0, None), "zero": (0.0, None), "false": (False, np.bool_),
                               "axis1": ([1], np.int64)})
    out_index = b.constant("output_columns", out_columns, np.int64)
    shape = b.op("Shape", ["input"])
    batch = b.op("Slice", [shape, b.constant("start", [0], np.int64), b.constant("end", [1], np.int64)], "batch")

    if plan.recurrent:
        # One step in the Scan's body, which reads the constants of the outer graph by name.
        body = _Builder(onnx, dtype, "step_")
        step_batch = body.op("Slice", [body.op("Shape", ["step_input"]), b.constant("start", [0], np.int64),
                                       b.constant("end", [1], np.int64)], "batch")
        known = _step(plan, body, "step_input", "state_in", step_batch, constants)
        body.nodes.append(helper.make_node("Slice", [known, b.constant("start", [plan.inputs], np.int64),
                                                     b.constant("end", [plan.n], np.int64), constants["axis1"]],
                                           ["state_out"], name="state_out"))
        body.nodes.append(helper.make_node("Gather", [known, out_index], ["step_output"], name="step_output", axis=1))
        body_graph = helper.make_graph(
            body.nodes, "step",
            [helper.make_tensor_value_info("state_in", element, ["batch", plan.n - plan.inputs]),
             helper.make_tensor_value_info("step_input", element, ["batch", plan.inputs])],
            [helper.make_tensor_value_info("state_out", element, ["batch", plan.n - plan.inputs]),
             helper.make_tensor_value_info("step_output", element, ["batch", plan.outputs])],
            body.initializers)
        zeros = onnx.numpy_helper.from_array(np.zeros(1, dtype=dtype), "")
        start = b.op("ConstantOfShape", [b.op("Concat", [batch, b.constant("count", [plan.n - plan.inputs], np.int64)],
                                               axis=0)], "start_state", value=zeros)
        scan = helper.make_node("Scan", [start, "input"], ["final_state", "scanned"], name="steps", body=body_graph,
                                num_scan_inputs=1, scan_input_axes=[1], scan_output_axes=[1])
        # onnxruntime's Scan stops the process (a division by zero) on a series of no steps or on
        # no series at all: that case takes the other branch, an empty output of the right shape.
        series_steps = b.op("Slice", [shape, b.constant("start", [0], np.int64), b.constant("end", [2], np.int64)],
                            "series_steps")
        empty = b.op("Equal", [b.op("ReduceProd", [series_steps], "samples", keepdims=0),
                               b.constant("no_samples", 0, np.int64)], "empty")
        no_output = helper.make_node("ConstantOfShape", [b.op("Concat", [series_steps, b.constant(
            "count", [plan.outputs], np.int64)], "empty_shape", axis=0)], ["no_output"], name="no_output", value=zeros)
        nothing_graph = helper.make_graph([no_output], "nothing", [], [
            helper.make_tensor_value_info("no_output", element, ["batch", "steps", plan.outputs])])
        scan_graph = helper.make_graph([scan], "series", [], [
            helper.make_tensor_value_info("scanned", element, ["batch", "steps", plan.outputs])])
        b.nodes.append(helper.make_node("If", [empty], ["output"], name="output", then_branch=nothing_graph,
                                        else_branch=scan_graph))
        input_shape, output_shape = ["batch", "steps", plan.inputs], ["batch", "steps", plan.outputs]
    else:
        known = _step(plan, b, "input", None, batch, constants)
        b.nodes.append(helper.make_node("Gather", [known, out_index], ["output"], name="output", axis=1))
        input_shape, output_shape = ["batch", plan.inputs], ["batch", plan.outputs]

    mode = "recurrent" if plan.recurrent else "feed-forward"
    graph = helper.make_graph(
        b.nodes, "corvane_network",
        [helper.make_tensor_value_info("input", element, input_shape)],
        [helper.make_tensor_value_info("output", element, output_shape)],
        b.initializers,
        doc_string="A %s network of %d inputs, %d outputs and %d nodes in %d levels, exported by corvane."
                   % (mode, plan.inputs, plan.outputs, plan.n, len(plan.levels)))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", _OPSET)], producer_name="corvane",
                              ir_version=_IR_VERSION)
    return model
