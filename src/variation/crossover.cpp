#include "variation/crossover.hpp"

#include "random/random.hpp"
#include "variation/constants.hpp"

namespace corvane {

namespace {

bool first_parent_drawn(Random& random) { return random.uniform(0.0, 1.0) <= crossover_first_parent; }

// Bias and code of every node from a parent drawn 50/50; a drawn parent without that node
// yields to the fitter one, which has every node of the child.
void cross_nodes(Network& child, const Network& first, const Network& second, const Network& fitter,
                 Random& random) {
    for (std::int32_t i = 0; i < child.node_count; ++i) {
        const Network& drawn = first_parent_drawn(random) ? first : second;
        const Network& source = i < drawn.node_count ? drawn : fitter;
        child.biases[i] = source.biases[i];
        child.activations[i] = source.activations[i];
    }
}

// The fitter parent's connections over every allowed position; a connection the other parent
// has at the same position takes its weight from either parent 50/50. Both lists are walked
// once, side by side, and the child's is built in order.
void cross_connections(Network& child, const Network& first, const Network& fitter, const Network& other,
                       Random& random) {
    const std::int32_t source_end = allowed_source_end(child.node_count, child.outputs);
    const std::size_t m = fitter.keys.size();
    child.keys.reserve(m);
    child.weights.reserve(m);
    std::size_t o = 0;
    for (std::size_t c = 0; c < m; ++c) {
        const std::int32_t i = fitter.source(c), k = fitter.target(c);
        if (i >= source_end || k < (child.recurrent ? child.inputs : i + 1)) continue;
        const std::uint64_t key = fitter.keys[c];
        while (o < other.keys.size() && other.keys[o] < key) ++o;
        const bool shared = o < other.keys.size() && other.keys[o] == key;
        double w = fitter.weights[c];
        if (shared) {
            const bool first_drawn = first_parent_drawn(random);
            const bool fitter_is_first = &fitter == &first;
            w = first_drawn == fitter_is_first ? fitter.weights[c] : other.weights[o];
        }
        child.keys.push_back(key);
        child.weights.push_back(w);
    }
}

}  // namespace

Network crossover(const Network& first, const Network& second, double first_loss, double second_loss,
                  Random& random) {
    // Only a strictly greater first loss makes the second parent the fitter one, so ties and
    // NaN losses go to the first parent and the child gets its connections.
    const bool second_fitter = first_loss > second_loss;
    const Network& fitter = second_fitter ? second : first;
    const Network& other = second_fitter ? first : second;
    // Made at its size at once (a network of inputs + outputs nodes first would be allocated twice).
    Network child;
    child.inputs = first.inputs;
    child.outputs = first.outputs;
    child.recurrent = first.recurrent;
    child.reset(fitter.node_count);
    cross_nodes(child, first, second, fitter, random);
    cross_connections(child, first, fitter, other, random);
    return child;
}

}  // namespace corvane
