/*
 * Renders a network as text for people to read: a fixed-width summary table and a Graphviz DOT
 * graph laid out left to right by depth. node_depths assigns each node a layer by walking the
 * source-sorted connection list once, and dot_text puts nodes of equal depth into one rank.
 * node_role and activation_label supply the words that both outputs share. formatted and padded
 * shape the numbers and the columns.
 */
#include "network/describe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace corvane {

namespace {

// Formats one double with a printf format into a 64-byte buffer; a longer result is cut to fit.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Pads with spaces to the width, on the left when right-aligned; text already at or past the width
// comes back whole, so that row's columns shift.
std::string padded(std::string text, std::size_t width, bool right) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

// Counts every connection into its target, recurrent ones included.
std::vector<std::int64_t> in_degrees(const Network& network) {
    std::vector<std::int64_t> degrees(static_cast<std::size_t>(network.node_count), 0);
    for (std::size_t c = 0; c < network.keys.size(); ++c) ++degrees[network.target(c)];
    return degrees;
}

}  // namespace

std::vector<std::int32_t> node_depths(const Network& network) {
    const std::int32_t n = network.node_count, I = network.inputs, O = network.outputs;
    std::vector<std::int32_t> depth(static_cast<std::size_t>(std::max(n, 0)), 0);
    std::int32_t deepest = 0;
    // A hidden node lies one past the deepest of its forward sources. The list is sorted by
    // source, so walking it in order settles every source's depth before its forward targets
    // read it: best[t] collects the deepest forward source seen so far.
    std::vector<std::int32_t> best(static_cast<std::size_t>(std::max(n, 0)), 0);
    std::size_t c = 0;
    const std::size_t m = network.keys.size();
    // Inputs keep depth 0, and a hidden node with no forward source still gets depth 1.
    for (std::int32_t s = 0; s < n; ++s) {
        if (s >= I && s < n - O) {
            depth[s] = std::max(1, best[s] + 1);
            deepest = std::max(deepest, depth[s]);
        }
        // The shared cursor advances only while the source matches s, so this walk relies on keys
        // being sorted by source. Example: inputs 0–1, hidden 2–3, output 4, connections 0→2, 2→3
        // and 3→4 give the hidden nodes depths 1 and 2 and the output depth 3.
        for (; c < m && network.source(c) == s; ++c) {
            const std::int32_t t = network.target(c);
            if (s < t && t >= I && t < n - O) best[t] = std::max(best[t], depth[s]);
        }
    }
    for (std::int32_t t = std::max(n - O, I); t < n; ++t) depth[t] = deepest + 1;
    return depth;
}

std::string_view node_role(const Network& network, std::int32_t node) {
    // The input test comes first, so a node that falls in both ranges is called an input.
    if (node < network.inputs) return "input";
    if (node >= network.node_count - network.outputs) return "output";
    return "hidden";
}

std::string_view activation_label(std::int32_t code) {
    // An unknown code gets a label instead of being used as an index into the names.
    return is_known_activation(code) ? activation_names[code] : "unknown";
}

std::string summary_text(const Network& network, std::string_view title) {
    const std::size_t widths[] = {7, 8, 12, 14, 11};
    // Must equal the sum of widths so that the rules span the header exactly.
    const std::size_t total = 7 + 8 + 12 + 14 + 11;
    const std::string rule(total, '_'), double_rule(total, '=');
    std::string text = std::string(title) + "\n" + rule + "\n";
    text += padded(" Node", widths[0], false) + padded("Role", widths[1], false) +
            padded("Activation", widths[2], false) + padded("Bias", widths[3], true) +
            padded("In-degree", widths[4], true) + "\n" + double_rule + "\n";
    const std::vector<std::int64_t> degrees = in_degrees(network);
    std::int64_t recurrent = 0;
    // This count serves only the footer note; the in-degree column already includes these
    // connections.
    for (std::size_t c = 0; c < network.keys.size(); ++c)
        if (is_recurrent_connection(network.source(c), network.target(c))) ++recurrent;
    for (std::int32_t i = 0; i < network.node_count; ++i) {
        std::string index(1, ' ');
        index += std::to_string(i);
        text += padded(index, widths[0], false) + padded(std::string(node_role(network, i)), widths[1], false) +
                padded(std::string(activation_label(network.activations[i])), widths[2], false) +
                padded(formatted("%.6f", network.biases[i]), widths[3], true) +
                padded(std::to_string(degrees[i]), widths[4], true) + "\n";
    }
    const std::int32_t hidden = network.node_count - network.inputs - network.outputs;
    text += double_rule + "\n";
    text += "Nodes: " + std::to_string(network.node_count) + " (" + std::to_string(network.inputs) + " input, " +
            std::to_string(hidden) + " hidden, " + std::to_string(network.outputs) + " output)\n";
    text += "Connections: " + std::to_string(network.connection_count());
    if (recurrent > 0) text += " (" + std::to_string(recurrent) + " recurrent)";
    text += "\n" + rule + "\n";
    return text;
}

std::string dot_text(const Network& network) {
    const std::vector<std::int32_t> depth = node_depths(network);
    double largest = 0;
    for (const double w : network.weights) largest = std::max(largest, std::fabs(w));
    std::string text = "digraph corvane {\n  rankdir=LR;\n  node [shape=circle, style=filled, fontsize=10];\n";
    std::map<std::int32_t, std::vector<std::int32_t>> ranks;
    // The map keeps ranks in ascending depth order, and nodes within a rank in index order.
    for (std::int32_t i = 0; i < network.node_count; ++i) ranks[depth[i]].push_back(i);
    for (const auto& [rank, nodes] : ranks) {
        text += "  { rank=same;";
        for (std::int32_t i : nodes) text += " n" + std::to_string(i) + ";";
        text += " }\n";
    }
    for (std::int32_t i = 0; i < network.node_count; ++i) {
        const std::string_view role = node_role(network, i);
        const char* fill = role == "input" ? "#d9d9d9" : role == "output" ? "#fdd49e" : "#ffffff";
        const std::string label = role == "input" ? "in" : std::string(activation_label(network.activations[i]));
        text += "  n" + std::to_string(i) + " [label=\"" + std::to_string(i) + "\\n" + label + "\", fillcolor=\"" +
                fill + "\"];\n";
    }
    for (std::size_t c = 0; c < network.keys.size(); ++c) {
        const std::int32_t s = network.source(c), t = network.target(c);
        const double w = network.weights[c];
        // Line width runs from 0.5 to 3.5 in proportion to |w| over the largest magnitude. For
        // example, w = -2 with a largest of 4 gives 2.00 and is drawn red. A zero or infinite
        // largest puts every edge at 0.5, and a NaN width falls back to 0.5 below.
        const double width = 0.5 + 3.0 * (largest > 0 && std::isfinite(largest) ? std::fabs(w) / largest : 0.0);
        text += "  n" + std::to_string(s) + " -> n" + std::to_string(t) + " [color=\"" +
                (w < 0 ? "#d62728" : "#1f77b4") + "\", penwidth=" + formatted("%.2f", std::isfinite(width) ? width : 0.5) +
                ", tooltip=\"" + formatted("%.6g", w) + "\"";
        // constraint=false keeps recurrent edges from pulling nodes out of their depth ranks in
        // Graphviz's layout.
        if (is_recurrent_connection(s, t)) text += ", style=dashed, constraint=false";
        text += "];\n";
    }
    return text + "}\n";
}

}  // namespace corvane
