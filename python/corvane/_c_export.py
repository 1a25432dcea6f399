"""Export of one network as C99 source with no dependency beyond <math.h> and <stddef.h>.

The generated code computes exactly what predict computes: nodes in index order, each node's sum
formed as predict forms it (the bias, then weight * value for its sources in ascending order, each
product added in turn), and the activations written out as corvane computes them (its own exp and
tanh, not the C library's, which differ from them by up to 5e-16 relative over -745..745), so
that the results agree bit for bit when the C compiler does not fuse a multiply and an add (fused,
they differed by up to 3e-12 relative in random networks of 35 nodes). Weights print with repr,
the shortest decimal that reads back as the same double. The values live in one array updated in place: in a recurrent network a
source at or above a node still holds its value of the previous step, which is the one-step delay
of predict.
"""

import math
import re

from corvane import _core

_NAMES = _core._activation_names
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

# The keywords of C99, C11 and C23: a name among them is refused even though the exported names
# only start with it, so that `name` itself stays usable as an identifier in the caller's code.
_C_KEYWORDS = frozenset("""
    auto break case char const continue default do double else enum extern float for goto if inline
    int long register restrict return short signed sizeof static struct switch typedef union
    unsigned void volatile while _Bool _Complex _Imaginary _Alignas _Alignof _Atomic _Generic
    _Noreturn _Static_assert _Thread_local alignas alignof bool constexpr false nullptr
    static_assert thread_local true typeof typeof_unqual _BitInt _Decimal32 _Decimal64 _Decimal128
""".split())


def _check_name(name):
    if not isinstance(name, str):
        raise TypeError("to_c() argument 'name' must be str, not %s" % type(name).__name__)
    name = str.__str__(name)
    if not _IDENTIFIER.match(name):
        raise ValueError("The name %r is not a C identifier: it must be a letter or underscore followed by letters, "
                         "digits and underscores (ASCII)." % name)
    if name in _C_KEYWORDS:
        raise ValueError("The name %r is a C keyword." % name)
    return name


def _number(x):
    """A C literal that reads back as the double x."""
    if x != x:
        return "NAN"
    if x in (float("inf"), float("-inf")):
        return "HUGE_VAL" if x > 0 else "-HUGE_VAL"
    return repr(x)


def _sum(bias, terms, value):
    """The sum of a node as C: the bias, then each weight * value in turn (left to right, as C
    groups + and -; a - b is a + (-b) exactly)."""
    text = _number(bias)
    for weight, source in terms:
        if math.copysign(1.0, weight) < 0:
            text += " - %s * %s[%d]" % (_number(-weight), value, source)
        else:
            text += " + %s * %s[%d]" % (_number(weight), value, source)
    return text


# The activation functions as corvane computes them (src/network/activation.hpp): e^x from
# x = k ln 2 + r, a degree-13 polynomial for e^r and 2^k applied as two factors; tanh from an odd
# rational below 0.625 and 1 - 2 / (e^(2|x|) + 1) above. Constants as repr of the same doubles.
_EXP = """\
/* e^x as corvane computes it: x = k ln 2 + r, |r| <= ln 2 / 2, e^r by its Taylor polynomial to
   degree 13 and 2^k applied as two factors. */
static double NAME_exp(double x)
{
    const double shifter = 6755399441055744.0; /* 1.5 * 2^52: adding it rounds to an integer */
    double xc, kd, r, p, e;
    int k, k1;
    if (x != x) return x;
    xc = x > 709.8 ? 709.8 : x;
    xc = xc < -746.0 ? -746.0 : xc;
    kd = (xc * 1.4426950408889634 + shifter) - shifter;
    k = (int)kd;
    r = (xc - kd * 0.6931471805598903) - kd * 5.497923018708371e-14; /* ln 2 in two parts */
    p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    e = 1.0 + (r + (r * r) * p);
    k1 = ((k + 2048) / 2) - 1024;
    return (e * ldexp(1.0, k1)) * ldexp(1.0, k - k1);
}
"""

_SIGMOID = """\
static double NAME_sigmoid(double x)
{
    return 1.0 / (1.0 + NAME_exp(-x));
}
"""

_TANH = """\
/* tanh x as corvane computes it: an odd rational below 0.625, 1 - 2 / (e^(2|x|) + 1) above. */
static double NAME_tanh(double x)
{
    double a = fabs(x);
    double z = a * a;
    double p = (-0.9643991794250523 * z + -99.28772310019185) * z + -1614.6876844170845;
    double q = ((z + 112.81167849163293) * z + 2235.4883906010045) * z + 4844.063053251255;
    return copysign(a < 0.625 ? a + a * (z * (p / q)) : 1.0 - 2.0 / (NAME_exp(2.0 * a) + 1.0), x);
}
"""

_RELU = """\
static double NAME_relu(double x)
{
    return x > 0.0 ? x : 0.0;
}
"""


def _plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def _header(arrays, n, connections, used):
    inputs, outputs, recurrent = arrays["inputs"], arrays["outputs"], arrays["recurrent"]
    mode = "recurrent" if recurrent else "feed-forward"
    lines = [
        "/* NAME: a %s network exported by corvane." % mode,
        " *",
        " * %s, %s, %s (%d hidden), %s." % (_plural(inputs, "input"), _plural(outputs, "output"),
                                            _plural(n, "node"), n - inputs - outputs,
                                            _plural(connections, "connection")),
        " * Activations: %s." % (", ".join(used) if used else "none"),
        " *",
    ]
    if recurrent:
        lines += [
            " * Usage, one step of a series per call (the state holds every node's value of the last",
            " * step; NAME_state_size() gives its size in bytes for callers that allocate it):",
            " *     NAME_state state;",
            " *     double input[%d], output[%d];" % (inputs, outputs),
            " *     NAME_clear(&state);                       at the start of each series",
            " *     NAME_predict(&state, input, output);      once per step",
        ]
    else:
        lines += [
            " * Usage:",
            " *     double input[%d], output[%d];" % (inputs, outputs),
            " *     NAME_predict(input, output);",
        ]
    lines += [
        " *",
        " * Compiled without fused multiply-add (-ffp-contract=off; GCC's ISO modes such as -std=c99",
        " * default to it, Clang does not), the results equal corvane's predict bit for bit. Fused",
        " * (e.g. -march=native in GCC's GNU modes) they differed by up to 3e-12 relative where",
        " * terms of a sum cancel.",
        " * Needs only <math.h> and <stddef.h> (link with -lm where the C library asks for it).",
        " */",
    ]
    return "\n".join(lines)


def _node_lines(arrays, n, value):
    inputs, recurrent = arrays["inputs"], arrays["recurrent"]
    terms = [[] for _ in range(n)]
    # The connections come in source-then-target order, so every node's terms come out ascending.
    for s, t, w in zip(arrays["sources"].tolist(), arrays["targets"].tolist(), arrays["weights"].tolist()):
        # predict reads every node below a node, and in recurrent mode the rest as well; a target
        # among the inputs is never computed.
        if t >= inputs and (recurrent or s < t):
            terms[t].append((w, s))
    biases, codes = arrays["biases"].tolist(), arrays["activations"].tolist()
    lines = ["    %s[%d] = input[%d];" % (value, i, i) for i in range(inputs)]
    for k in range(inputs, n):
        code = codes[k]
        total = _sum(biases[k], terms[k], value)
        if 0 <= code < len(_NAMES) and _NAMES[code] == "linear":
            lines.append("    %s[%d] = %s;" % (value, k, total))
        elif 0 <= code < len(_NAMES):
            lines.append("    %s[%d] = NAME_%s(%s);" % (value, k, _NAMES[code], total))
        else:
            lines.append("    %s[%d] = 0.0; /* unknown activation code %d gives 0 */" % (value, k, code))
    return lines


def to_c(network, name):
    """Model.to_c and Genome.to_c: the network as C99 source text."""
    name = _check_name(name)
    arrays = _core._network_arrays(network)
    n, inputs, outputs = len(arrays["biases"]), arrays["inputs"], arrays["outputs"]
    if not (inputs >= 1 and outputs >= 1 and n >= inputs + outputs):
        raise ValueError("A network of %d nodes with %d inputs and %d outputs cannot be exported to C."
                         % (n, inputs, outputs))
    recurrent = bool(arrays["recurrent"])
    codes = arrays["activations"].tolist()[inputs:]
    used = [a for a in _NAMES if _NAMES.index(a) in codes]
    value = "v"
    body = _node_lines(arrays, n, value)
    connections = sum(1 for s, t in zip(arrays["sources"].tolist(), arrays["targets"].tolist())
                      if t >= inputs and (recurrent or s < t))

    parts = [_header(arrays, n, connections, used), "#include <math.h>\n#include <stddef.h>"]
    declarations = ["#ifdef __cplusplus", 'extern "C" {', "#endif"]
    if recurrent:
        declarations += [
            "typedef struct NAME_state { double node[%d]; } NAME_state;" % n,
            "size_t NAME_state_size(void);",
            "void NAME_clear(NAME_state *state);",
            "void NAME_predict(NAME_state *state, const double *input, double *output);",
        ]
    else:
        declarations.append("void NAME_predict(const double *input, double *output);")
    declarations += ["#ifdef __cplusplus", "}", "#endif"]
    parts.append("\n".join(declarations))

    helpers = []
    if "sigmoid" in used or "tanh" in used:
        helpers.append(_EXP)
    if "sigmoid" in used:
        helpers.append(_SIGMOID)
    if "tanh" in used:
        helpers.append(_TANH)
    if "relu" in used:
        helpers.append(_RELU)
    parts += [h.rstrip("\n") for h in helpers]

    outputs_lines = ["    output[%d] = %s[%d];" % (j, value, n - outputs + j) for j in range(outputs)]
    if recurrent:
        parts.append("size_t NAME_state_size(void)\n{\n    return sizeof(NAME_state);\n}")
        parts.append("void NAME_clear(NAME_state *state)\n{\n    size_t i;\n"
                     "    for (i = 0; i < %d; ++i) state->node[i] = 0.0;\n}" % n)
        parts.append("/* One step: nodes in index order, updated in place, so that a source at or above a node\n"
                     "   gives its value of the previous step. */\n"
                     "void NAME_predict(NAME_state *state, const double *input, double *output)\n{\n"
                     "    double *%s = state->node;\n" % value
                     + "\n".join(body + outputs_lines) + "\n}")
    else:
        parts.append("void NAME_predict(const double *input, double *output)\n{\n"
                     "    double %s[%d];\n" % (value, n)
                     + "\n".join(body + outputs_lines) + "\n}")
    # Every "NAME" above is a placeholder (no literal, comment or keyword holds the word), replaced
    # in one pass so that a name containing it stays as it is.
    return "\n\n".join(parts).replace("NAME", name) + "\n"
