/*
 * Converts between a Network and its flat NetworkArrays form in both directions. network_arrays
 * copies each connection that kept(s, t) accepts, with its weight, next to the node lists.
 * network_from_arrays first checks lengths and counts, then size, then nodes out of range and
 * repeated pairs. Only then does it build the network, with connections in the order a stable sort
 * by Network::key gives, so a failing check throws before any Network exists.
 */
#include "network/network_arrays.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace corvane {

NetworkArrays network_arrays(const Network& network) {
    NetworkArrays arrays;
    arrays.inputs = network.inputs;
    arrays.outputs = network.outputs;
    arrays.recurrent = network.recurrent;
    arrays.biases = network.biases;
    arrays.activations = network.activations;
    // Reserved for every stored connection; the kept filter below may push fewer.
    const auto count = static_cast<std::size_t>(network.connection_count());
    arrays.sources.reserve(count);
    arrays.targets.reserve(count);
    arrays.weights.reserve(count);
    for (std::size_t c = 0; c < network.keys.size(); ++c) {
        const std::int32_t s = network.source(c), t = network.target(c);
        // Connections that kept rejects are skipped, so the three lists can be shorter than keys.
        if (!network.kept(s, t)) continue;
        arrays.sources.push_back(s);
        arrays.targets.push_back(t);
        arrays.weights.push_back(network.weights[c]);
    }
    return arrays;
}

namespace {

// The checks run in this order, so activations of the wrong length are reported before a
// connection-list mismatch, and counts_fit comes last.
void check_lengths(const NetworkArrays& arrays) {
    const std::size_t n = arrays.biases.size();
    if (arrays.activations.size() != n)
        throw value_error("A network needs one activation code per bias: " + std::to_string(n) + " biases and " +
                          std::to_string(arrays.activations.size()) + " codes were given.");
    const std::size_t c = arrays.sources.size();
    if (arrays.targets.size() != c || arrays.weights.size() != c)
        throw value_error("A network needs one source, target and weight per connection: " + std::to_string(c) +
                          " sources, " + std::to_string(arrays.targets.size()) + " targets and " +
                          std::to_string(arrays.weights.size()) + " weights were given.");
    if (!counts_fit(arrays.inputs, arrays.outputs, static_cast<std::int64_t>(n)))
        throw value_error("A network of " + std::to_string(n) + " nodes with " + std::to_string(arrays.inputs) +
                          " inputs and " + std::to_string(arrays.outputs) + " outputs cannot be built.");
}

}  // namespace

Network network_from_arrays(const NetworkArrays& arrays) {
    check_lengths(arrays);
    // Refuses, before anything is allocated, a network no memory could hold (any node count of
    // 2^31 or more among them).
    const auto n = static_cast<std::int64_t>(arrays.biases.size());
    const std::size_t given = arrays.sources.size();
    check_network_size(n, static_cast<std::int64_t>(given));
    // The first connection outside the nodes, and the first that repeats an earlier one: the
    // earlier of the two is refused (the order a check of one connection after the other finds).
    std::size_t outside = given;
    // Stops at the first index whose source or target lies outside 0 .. n-1; outside stays equal
    // to given when every connection is in range.
    for (std::size_t k = 0; k < given && outside == given; ++k) {
        const std::int32_t s = arrays.sources[k], t = arrays.targets[k];
        if (s < 0 || s >= n || t < 0 || t >= n) outside = k;
    }
    // Only connections before the first outside one are sorted, so key_of never sees an
    // out-of-range node.
    std::vector<std::size_t> order(outside);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto key_of = [&](std::size_t k) { return Network::key(arrays.sources[k], arrays.targets[k]); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
    // The stable sort keeps equal keys in index order, so order[i] is the later of each equal pair
    // and the minimum is the earliest index that repeats an earlier one; pairs (0,1),(1,2),(0,1)
    // give repeated = 2.
    std::size_t repeated = given;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (key_of(order[i]) == key_of(order[i - 1])) repeated = std::min(repeated, order[i]);
    // Every sorted index is below outside, so a found repeat always precedes it; with 3 nodes,
    // (0,1),(9,0),(0,1) fails on connection 1 as outside.
    if (outside < repeated && outside < given) {
        const std::int32_t s = arrays.sources[outside], t = arrays.targets[outside];
        throw value_error("Connection " + std::to_string(outside) + " joins node " + std::to_string(s) + " to node " +
                          std::to_string(t) + ", outside the nodes 0 .. " + std::to_string(n - 1) + ".");
    }
    if (repeated < given) {
        const std::int32_t s = arrays.sources[repeated], t = arrays.targets[repeated];
        throw value_error("Connection " + std::to_string(repeated) + " joins node " + std::to_string(s) + " to node " +
                          std::to_string(t) + ", as an earlier connection does.");
    }
    Network network(arrays.inputs, arrays.outputs, arrays.recurrent);
    network.reset(static_cast<std::int32_t>(n));
    network.biases = arrays.biases;
    network.activations = arrays.activations;
    network.keys.reserve(given);
    network.weights.reserve(given);
    // Reaching here means outside == given, so order lists every connection and the keys go in
    // ascending.
    for (std::size_t k : order) {
        network.keys.push_back(key_of(k));
        network.weights.push_back(arrays.weights[k]);
    }
    return network;
}

}  // namespace corvane
