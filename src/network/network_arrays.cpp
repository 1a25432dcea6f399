#include "network/network_arrays.hpp"

#include <string>

#include "base/errors.hpp"

namespace corvane {

NetworkArrays network_arrays(const Network& network) {
    NetworkArrays arrays;
    arrays.inputs = network.inputs;
    arrays.outputs = network.outputs;
    arrays.recurrent = network.recurrent;
    arrays.biases = network.biases;
    arrays.activations = network.activations;
    const auto count = static_cast<std::size_t>(network.connection_count());
    arrays.sources.reserve(count);
    arrays.targets.reserve(count);
    arrays.weights.reserve(count);
    for_each_kept_pair(network.node_count, network.recurrent, [&](std::int32_t s, std::int32_t t) {
        if (!network.has_connection(s, t)) return;
        arrays.sources.push_back(s);
        arrays.targets.push_back(t);
        arrays.weights.push_back(network.weight(s, t));
    });
    return arrays;
}

namespace {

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
    // Refuses, before anything is allocated, a node count whose tables no memory could hold
    // (any count of 2^31 or more among them).
    const auto n = static_cast<std::int64_t>(arrays.biases.size());
    check_table_size(n);
    Network network(arrays.inputs, arrays.outputs, arrays.recurrent);
    network.reset(static_cast<std::int32_t>(n));
    network.biases = arrays.biases;
    network.activations = arrays.activations;
    for (std::size_t k = 0; k < arrays.sources.size(); ++k) {
        const std::int32_t s = arrays.sources[k];
        const std::int32_t t = arrays.targets[k];
        if (s < 0 || s >= n || t < 0 || t >= n)
            throw value_error("Connection " + std::to_string(k) + " joins node " + std::to_string(s) + " to node " +
                              std::to_string(t) + ", outside the nodes 0 .. " + std::to_string(n - 1) + ".");
        if (network.has_connection(s, t))
            throw value_error("Connection " + std::to_string(k) + " joins node " + std::to_string(s) + " to node " +
                              std::to_string(t) + ", as an earlier connection does.");
        network.set_connection(s, t);
        network.weight(s, t) = arrays.weights[k];
    }
    return network;
}

}  // namespace corvane
