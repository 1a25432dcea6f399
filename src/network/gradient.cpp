#include "network/gradient.hpp"

#include <vector>

namespace corvane {

void store_parameters(const CompiledNetwork& compiled, Network& network) {
    for (std::int32_t k = compiled.inputs; k < compiled.node_count; ++k) network.biases[k] = compiled.biases[k];
    // The compiled runs hold, per target, the connections the pass reads, and no others: walking
    // the network's list in order and keeping a cursor per target finds each one's place in
    // them (within a target's run the sources ascend, as they do down the list).
    std::vector<std::int32_t> next(compiled.first.begin(), compiled.first.end());
    for (std::size_t c = 0; c < network.keys.size(); ++c) {
        const std::int32_t s = network.source(c), t = network.target(c);
        if (t < compiled.inputs || t >= compiled.node_count || !network.kept(s, t)) continue;
        const std::int32_t i = t - compiled.inputs;
        if (next[i] < compiled.first[i + 1] && compiled.sources[next[i]] == s)
            network.weights[c] = compiled.weights[next[i]++];
    }
}

}  // namespace corvane
