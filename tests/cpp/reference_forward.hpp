// The slow reference of the tests: the one-sample pass node by node, every possible source
// looked up with has_connection (no compiled form involved), with the node state it keeps
// between samples. The compiled block pass must give exactly its numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "network/network.hpp"

namespace corvane::testing_support {

// The node state of the one-sample pass: each node's sum (bias plus weighted sources) and value
// (its activation) from the last sample, one per node. values is what a recurrent network
// continues from; the sums restart from the biases every pass.
struct ReferenceState {
    std::vector<double> sums;
    std::vector<double> values;

    ReferenceState() = default;
    explicit ReferenceState(const Network& network)
        : sums(static_cast<std::size_t>(network.node_count), 0.0),
          values(static_cast<std::size_t>(network.node_count), 0.0) {}
    // values := 0; sums are left alone (every pass restarts them from the biases).
    void clear() { std::fill(values.begin(), values.end(), 0.0); }
};

// One pass of `network` over `input` (at least `inputs` values) from `state`; writes the outputs
// and updates the state. Feed-forward mode reads sources below each node only, recurrent mode
// every source, a node at or above this one (itself included) with the value of the last pass.
inline void reference_forward(const Network& network, ReferenceState& state, const double* input, double* output) {
    const std::int32_t n = network.node_count;
    for (std::int32_t j = 0; j < n; ++j) state.sums[j] = network.biases[j];
    for (std::int32_t k = 0; k < n; ++k) {
        if (k < network.inputs) {
            state.values[k] = input[k];
            continue;
        }
        const std::int32_t limit = network.recurrent ? n : k;
        double sum = state.sums[k];
        for (std::int32_t s = 0; s < limit; ++s)
            if (network.has_connection(s, k)) sum = network.weight(s, k) * state.values[s] + sum;
        state.sums[k] = sum;
        state.values[k] = activate(network.activations[k], sum);
    }
    for (std::int32_t j = 0; j < network.outputs; ++j) output[j] = state.values[n - network.outputs + j];
}

// A network run sample by sample with a state of its own, as a test calls it: forward() on
// input lists, clear() between series. Reads the network as it is at each call (it must outlive
// this object and keep its node count).
class ReferencePass {
public:
    explicit ReferencePass(const Network& network) : state(network), network_(&network) {}

    std::vector<double> forward(const std::vector<double>& input) {
        std::vector<double> output(static_cast<std::size_t>(network_->outputs));
        forward(input.data(), output.data());
        return output;
    }
    void forward(const double* input, double* output) { reference_forward(*network_, state, input, output); }
    void clear() { state.clear(); }

    ReferenceState state;

private:
    const Network* network_;
};

}  // namespace corvane::testing_support
