#include "network/compiled.hpp"

#include <algorithm>

namespace corvane {

void CompiledNetwork::compile(const Network& network) {
    node_count = network.node_count;
    inputs = network.inputs;
    outputs = network.outputs;
    recurrent = network.recurrent;
    biases = network.biases;
    activations = network.activations;
    const std::int32_t n = node_count;
    const std::int32_t targets = std::max(n - inputs, 0);
    // Counting sort of the connections by target: the list is in ascending source order, so
    // every target's run comes out in ascending source order.
    first.assign(static_cast<std::size_t>(targets) + 1, 0);
    auto for_each_read = [&](auto use) {
        for (std::size_t c = 0; c < network.keys.size(); ++c) {
            const std::int32_t s = network.source(c), t = network.target(c);
            if (t >= inputs && t < n && network.kept(s, t)) use(s, t, network.weights[c]);
        }
    };
    for_each_read([&](std::int32_t, std::int32_t t, double) { ++first[t - inputs + 1]; });
    for (std::int32_t i = 0; i < targets; ++i) first[i + 1] += first[i];
    const std::size_t count = targets > 0 ? static_cast<std::size_t>(first[targets]) : 0;
    sources.resize(count);
    weights.resize(count);
    // first[i] serves as target i's cursor while the runs are filled, which leaves it at the
    // start of run i + 1; moving every entry up by one then gives back the starts.
    for_each_read([&](std::int32_t s, std::int32_t t, double w) {
        const std::int32_t c = first[t - inputs]++;
        sources[c] = s;
        weights[c] = w;
    });
    for (std::int32_t i = targets; i > 0; --i) first[i] = first[i - 1];
    first[0] = 0;
}

}  // namespace corvane
