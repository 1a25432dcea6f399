#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/predictor.hpp"
#include "random/random.hpp"
#include "reference_forward.hpp"

namespace corvane {
namespace {

using testing_support::ReferencePass;

Network random_network(std::int32_t inputs, std::int32_t outputs, std::int32_t n, bool recurrent, std::uint64_t seed) {
    Network network(inputs, outputs, recurrent);
    network.reset(n);
    Random random(seed);
    network.randomize(random);
    return network;
}

// The compiled form as a comparable value.
struct Form {
    std::int32_t node_count, inputs, outputs;
    bool recurrent;
    std::vector<std::int32_t> first, sources, activations;
    std::vector<double> weights, biases;
    bool operator==(const Form&) const = default;
};

Form form_of(const CompiledNetwork& c) {
    return {c.node_count, c.inputs, c.outputs, c.recurrent, c.first, c.sources, c.activations, c.weights, c.biases};
}

// Whatever the way a network comes in, the held form is the network's own and the state has a
// value per node.
void expect_consistent(const Predictor& held, const std::string& how) {
    EXPECT_EQ(form_of(held.compiled()), form_of(CompiledNetwork(held.network()))) << how;
    EXPECT_EQ(held.state().size(), static_cast<std::size_t>(held.network().node_count)) << how;
}

TEST(Predictor, EveryWayOfReplacingTheNetworkCompilesItAgain) {
    const Network small = random_network(2, 1, 4, false, 1);
    const Network large = random_network(3, 2, 9, true, 2);
    Predictor held;
    expect_consistent(held, "empty");
    held.assign(small);
    expect_consistent(held, "assign");
    EXPECT_EQ(held.network(), small);
    EXPECT_EQ(held.state(), std::vector<double>(4, 0.0));
    held.assign(large, std::vector<double>(9, 0.5));
    expect_consistent(held, "assign with state");
    EXPECT_EQ(held.state(), std::vector<double>(9, 0.5));
    held.assign(small, std::vector<double>(9, 0.5));  // a state of another network is no state for this one
    expect_consistent(held, "assign with a state of the wrong size");
    EXPECT_EQ(held.state(), std::vector<double>(4, 0.0));
    Predictor other(large);
    other.state()[3] = 2.0;
    held.assign(other);
    expect_consistent(held, "copy");
    EXPECT_EQ(held.state(), other.state());
    held.assign(held);
    expect_consistent(held, "copy of itself");
    held.set_recurrent(false);
    expect_consistent(held, "mode changed");
    EXPECT_FALSE(held.network().recurrent);
    EXPECT_EQ(held.state(), other.state());  // the state stays with a change of mode
    held.clear_state();
    EXPECT_EQ(held.state(), std::vector<double>(9, 0.0));
}

// The held form runs as the reference pass does: the mode decides which connections count, so
// a change of mode must reach the compiled form.
TEST(Predictor, ChangeOfModeChangesWhatThePassReads) {
    Network network = random_network(2, 1, 5, true, 7);  // backward and self connections too
    Predictor held(network);
    const std::size_t recurrent_connections = held.compiled().connection_count();
    held.set_recurrent(false);
    network.recurrent = false;
    EXPECT_LT(held.compiled().connection_count(), recurrent_connections);
    std::vector<double> out(1);
    SampleGrid grid;
    const std::vector<double> input = {0.25, -2.0};
    grid.data = reinterpret_cast<const char*>(input.data());
    grid.series = grid.steps = 1;
    grid.value_stride = sizeof(double);
    BlockEvaluator evaluator;
    evaluator.feed_forward(held.compiled(), grid, held.state(),
                           [&](std::int64_t, std::int64_t, const double* o, std::int64_t) { out[0] = o[0]; });
    EXPECT_EQ(out, ReferencePass(network).forward(input));
}

}  // namespace
}  // namespace corvane
