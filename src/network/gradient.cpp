#include "network/gradient.hpp"

namespace corvane {

void store_parameters(const CompiledNetwork& compiled, Network& network) {
    for (std::int32_t k = compiled.inputs; k < compiled.node_count; ++k) {
        network.biases[k] = compiled.biases[k];
        const std::int32_t i = k - compiled.inputs;
        for (std::int32_t c = compiled.first[i]; c < compiled.first[i + 1]; ++c)
            network.weight(compiled.sources[c], k) = compiled.weights[c];
    }
}

}  // namespace corvane
