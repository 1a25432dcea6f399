#include "variation/mutation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "random/random.hpp"
#include "variation/constants.hpp"

namespace corvane {

namespace {

// Number of connections of every node that are not self connections: out[i] counts those from
// i, in[j] those into j.
void degrees_without_self(const Network& net, std::vector<std::int32_t>& out, std::vector<std::int32_t>& in) {
    const std::int32_t n = net.node_count;
    out.assign(static_cast<std::size_t>(n), 0);
    in.assign(static_cast<std::size_t>(n), 0);
    for (std::size_t c = 0; c < net.keys.size(); ++c) {
        const std::int32_t s = net.source(c), t = net.target(c);
        if (s == t) continue;
        ++out[s];
        ++in[t];
    }
}

// A connection drawn uniformly among those that satisfy `wanted` (in ascending (source, target)
// order, the order of a row-major scan), or the count of connections when none does. Counting
// first and then walking to the chosen one avoids building a list.
template <class Wanted>
std::size_t pick_connection(const Network& net, Random& random, Wanted wanted) {
    const std::size_t m = net.keys.size();
    std::int64_t count = 0;
    for (std::size_t c = 0; c < m; ++c) count += wanted(net.source(c), net.target(c)) ? 1 : 0;
    if (count == 0) return m;
    std::int64_t index = static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(count)));
    for (std::size_t c = 0; c < m; ++c)
        if (wanted(net.source(c), net.target(c)) && index-- == 0) return c;
    return m;
}

}  // namespace

void connect(Network& network, std::int32_t s, std::int32_t t, Random& random) {
    network.set_connection(s, t, random.standard_normal());
}

void disconnect(Network& network, std::int32_t s, std::int32_t t) { network.clear_connection(s, t); }

void perturb(Network& network, Random& random, const VariationSettings& settings) {
    const std::int32_t n = network.node_count;
    const double size = settings.perturb_size;
    const bool relative = settings.perturb_mode == PerturbMode::relative;
    const double floor = settings.perturb_floor;
    // The same draws in the same order in both modes; only the standard deviation differs. A
    // relative step is sized from at least `floor`, so that small and zero values move too.
    auto step = [&](double value) {
        return random.normal(0.0, relative ? size * std::max(std::fabs(value), floor) : size);
    };
    // Node by node: its bias, then its outgoing connections in target order.
    std::size_t c = 0;
    const std::size_t m = network.keys.size();
    for (std::int32_t i = 0; i < n; ++i) {
        double& bias = network.biases[i];
        bias += step(bias);
        for (; c < m && network.source(c) == i; ++c) {
            double& w = network.weights[c];
            w += step(w);
        }
    }
}

void mutate_activations(Network& network, Random& random, const VariationSettings& settings) {
    const double chance = settings.activation_change_probability;
    // Fixed output activations stay; only hidden nodes then change.
    const std::int32_t end =
        settings.output_activation == any_activation ? network.node_count : network.node_count - network.outputs;
    for (std::int32_t i = network.inputs; i < end; ++i) {
        if (random.uniform(0.0, 1.0) <= chance && chance > 0.0) network.activations[i] = random.activation();
    }
}

void add_node(Network& network, Random& random) {
    const std::int32_t I = network.inputs;
    const bool recurrent = network.recurrent;
    const std::int32_t source_end = allowed_source_end(network.node_count, network.outputs);
    // The connections of the allowed sources into the targets a split may take: from I on in
    // recurrent mode, forward ones otherwise.
    const std::size_t c = pick_connection(network, random, [&](std::int32_t src, std::int32_t dst) {
        return src < source_end && dst >= (recurrent ? I : src + 1);
    });
    if (c == network.keys.size()) return;
    const std::int32_t s = network.source(c), t = network.target(c);
    const std::int32_t activation = random.activation();
    const double bias = random.normal(0.0, new_bias_sd);
    split_connection(network, s, t, bias, activation, random);
}

void split_connection(Network& network, std::int32_t s, std::int32_t t, double bias, std::int32_t activation,
                      Random& random) {
    disconnect(network, s, t);
    // The new node sits right behind its source, never among the inputs.
    const std::int32_t g = s + 1 < network.inputs ? network.inputs : s + 1;
    network.insert_node(g, bias, activation);
    connect(network, s, g, random);
    // A forward target moved up with the insertion; a backward or self target lies below g.
    connect(network, g, t >= g ? t + 1 : t, random);
}

namespace {

// Nodes i != r with a connection i -> r (sources) or r -> i with i >= inputs (targets), with the
// indices they will have once r is gone, ascending.
void neighbours_after_removal(const Network& net, std::int32_t r, std::vector<std::int32_t>& sources,
                              std::vector<std::int32_t>& targets) {
    for (std::size_t c = 0; c < net.keys.size(); ++c) {
        const std::int32_t s = net.source(c), t = net.target(c);
        if (s == t) continue;
        if (t == r) sources.push_back(s > r ? s - 1 : s);
        if (s == r && t >= net.inputs) targets.push_back(t > r ? t - 1 : t);
    }
    // The sources come in ascending order with the list; the targets too, as they share one row.
}

// Connects every s of `sources` to every t of `targets` (both ascending) with a fresh weight,
// drawn in source-then-target order; an existing connection takes the new weight. One merge of
// the new pairs into the list.
void join(Network& net, const std::vector<std::int32_t>& sources, const std::vector<std::int32_t>& targets,
          Random& random) {
    const std::size_t joined = sources.size() * targets.size();
    if (joined == 0) return;
    std::vector<std::uint64_t> keys;
    std::vector<double> weights;
    keys.reserve(net.keys.size() + joined);
    weights.reserve(net.keys.size() + joined);
    std::size_t c = 0;
    const std::size_t m = net.keys.size();
    for (std::int32_t s : sources) {
        for (std::int32_t t : targets) {
            const std::uint64_t k = Network::key(s, t);
            for (; c < m && net.keys[c] < k; ++c) {
                keys.push_back(net.keys[c]);
                weights.push_back(net.weights[c]);
            }
            if (c < m && net.keys[c] == k) ++c;
            keys.push_back(k);
            weights.push_back(random.standard_normal());
        }
    }
    for (; c < m; ++c) {
        keys.push_back(net.keys[c]);
        weights.push_back(net.weights[c]);
    }
    net.keys = std::move(keys);
    net.weights = std::move(weights);
}

}  // namespace

void remove_node(Network& network, Random& random) {
    const std::int32_t hidden = network.node_count - network.inputs - network.outputs;
    if (hidden <= 0) return;
    const std::int32_t r = network.inputs + random.index(hidden);
    std::vector<std::int32_t> sources, targets;
    neighbours_after_removal(network, r, sources, targets);
    // Kept whole to put back when the removal turns out invalid (a copy costs what one pass does).
    Network saved = network;
    network.erase_node(r);
    join(network, sources, targets, random);
    // In recurrent mode a node that was both source and target of r may be left with nothing
    // but a self connection: such a removal is taken back and the network stays as it was.
    if (!is_valid(network)) network = std::move(saved);
}

namespace {

// The absent allowed pair of the given index in a row-major scan of the allowed pairs, or
// {-1, -1} when the index is past them all. Each row's absent pairs are counted from its
// present connections, so the scan costs O(nodes + connections).
std::pair<std::int32_t, std::int32_t> absent_pair(const Network& net, std::int64_t index) {
    const std::int32_t n = net.node_count;
    std::size_t c = 0;
    const std::size_t m = net.keys.size();
    for (std::int32_t s = 0; s < allowed_source_end(n, net.outputs); ++s) {
        const std::int32_t first = first_allowed_target(s, net.inputs, net.recurrent);
        for (; c < m && net.source(c) < s; ++c) {}
        const std::size_t row = c;
        for (; c < m && net.source(c) == s; ++c) {}
        // The row's present targets at or past `first`, ascending.
        std::size_t from = row;
        while (from < c && net.target(from) < first) ++from;
        const std::int64_t absent = std::max(0, n - first) - static_cast<std::int64_t>(c - from);
        if (index >= absent) {
            index -= absent;
            continue;
        }
        // Walk the gaps between present targets to the index-th absent one.
        std::int32_t t = first;
        for (std::size_t k = from; k < c; ++k) {
            const std::int64_t gap = net.target(k) - t;
            if (index < gap) break;
            index -= gap;
            t = net.target(k) + 1;
        }
        return {s, static_cast<std::int32_t>(t + index)};
    }
    return {-1, -1};
}

std::int64_t absent_pair_count(const Network& net) {
    std::int64_t present = 0;
    for (std::size_t c = 0; c < net.keys.size(); ++c)
        present += net.allowed(net.source(c), net.target(c)) ? 1 : 0;
    return allowed_pair_count(net.node_count, net.inputs, net.outputs, net.recurrent) - present;
}

}  // namespace

std::pair<std::int32_t, std::int32_t> absent_allowed_pair(const Network& network, std::int64_t index) {
    return absent_pair(network, index);
}

std::int64_t absent_allowed_pair_count(const Network& network) { return absent_pair_count(network); }

void add_connection(Network& network, Random& random) {
    const std::int64_t count = absent_pair_count(network);
    if (count <= 0) return;
    const auto index = static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(count)));
    const auto [s, t] = absent_pair(network, index);
    if (s >= 0) connect(network, s, t, random);
}

void remove_connection(Network& network, Random& random) {
    // A connection may go only when its source keeps another outgoing and its target another
    // incoming connection; self connections count on neither side.
    std::vector<std::int32_t> out, in;
    degrees_without_self(network, out, in);
    const std::size_t c = pick_connection(
        network, random, [&](std::int32_t i, std::int32_t j) { return out[i] >= 2 && in[j] >= 2; });
    if (c < network.keys.size()) disconnect(network, network.source(c), network.target(c));
}

void fail_check(const char* message) { throw consistency_error(message); }

namespace {

void checked(Network& network, Random& random, void (*operation)(Network&, Random&), const char* message) {
    operation(network, random);
    if (!is_valid(network)) fail_check(message);
}

}  // namespace

void mutate(Network& network, Random& random, const VariationSettings& settings) {
    // Each test draws afresh, and only when it is reached. The structural tests compare with <=,
    // so a probability of 0 is tested as "never" explicitly (a draw can be exactly 0).
    auto reached = [&](double probability) {
        return random.uniform(0.0, 1.0) <= probability && probability > 0.0;
    };
    if (random.uniform(0.0, 1.0) < settings.perturb_probability) return perturb(network, random, settings);
    if (random.uniform(0.0, 1.0) < settings.activations_probability)
        return mutate_activations(network, random, settings);
    if (reached(settings.add_node_probability))
        return checked(network, random, add_node, "Add node mutation broke network.");
    if (reached(settings.remove_node_probability))
        return checked(network, random, remove_node, "Remove node mutation broke network.");
    if (reached(settings.remove_connection_probability))
        return checked(network, random, remove_connection, "Remove connection mutation broke network.");
    if (reached(settings.add_connection_probability))
        return checked(network, random, add_connection, "Add connection mutation broke network.");
}

void mutate_times(Network& network, Random& random, const VariationSettings& settings) {
    for (std::int32_t k = 0; k < settings.mutations; ++k) mutate(network, random, settings);
}

}  // namespace corvane
