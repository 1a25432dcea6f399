#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "network/compiled.hpp"
#include "network/gradient.hpp"
#include "training/config.hpp"
#include "training/dataset.hpp"
#include "training/fit.hpp"
#include "training/pool.hpp"

namespace corvane {
namespace {

// A random network of n nodes in which any connection the pass of its mode reads may be
// present (outputs feeding later nodes and, recurrent, self and backward connections too),
// with weights scaled so that deep networks neither saturate nor explode, and the activation
// codes drawn from `codes`.
Network random_network(std::int32_t n, std::int32_t inputs, std::int32_t outputs, bool recurrent,
                       const std::vector<std::int32_t>& codes, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Network net(inputs, outputs, recurrent);
    net.reset(n);
    const double density = n > 20 ? 0.15 : 0.6;
    const double scale = 1.2 / std::sqrt(static_cast<double>(n) * density + 1.0);
    for (std::int32_t i = 0; i < n; ++i) {
        net.biases[i] = 0.5 * normal(engine);
        net.activations[i] = codes[engine() % codes.size()];
    }
    for (std::int32_t s = 0; s < n; ++s)
        for (std::int32_t t = inputs; t < n; ++t)
            if ((recurrent || s < t) && unit(engine) < density) {
                net.set_connection(s, t, normal(engine) * scale);
            }
    return net;
}

// series x steps x width normal values; targets kept away from 0 (mape divides by them).
Dataset random_data(std::int64_t series, std::int64_t steps, std::int64_t width, bool targets, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> values(static_cast<std::size_t>(series * steps * width));
    for (double& v : values) {
        v = normal(engine);
        if (targets) v = std::copysign(0.5 + std::fabs(v), v);
    }
    return Dataset(series, steps, width, std::move(values));
}

// The loss of the compiled network's parameters, measured by the forward evaluation.
double measured_loss(const Network& structure, const CompiledNetwork& compiled, const Dataset& X, const Dataset& Y,
                     std::int32_t code) {
    Network net = structure;
    store_parameters(compiled, net);
    return dataset_losses(net, X, Y, {code})[0];
}

enum class Mode { feed_forward, every_step, last_step };

struct FiniteDifferenceCase {
    std::string name;
    std::int32_t nodes, inputs, outputs;
    Mode mode;
    std::vector<std::int32_t> activations;
};

void PrintTo(const FiniteDifferenceCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<std::tuple<FiniteDifferenceCase, std::int32_t>>& info) {
    return std::get<0>(info.param).name + "_" + std::string(loss_name(std::get<1>(info.param)));
}

class FiniteDifferences : public testing::TestWithParam<std::tuple<FiniteDifferenceCase, std::int32_t>> {};

// Every parameter's gradient (or, in large networks, a fixed sample of them) against central
// differences of the evaluated loss. The data are random, so no sum sits on relu's kink and no
// error at mae's zero within the step of the differences.
TEST_P(FiniteDifferences, MatchCentralDifferences) {
    const auto& [c, code] = GetParam();
    const bool recurrent = c.mode != Mode::feed_forward;
    const Network net = random_network(c.nodes, c.inputs, c.outputs, recurrent, c.activations, 17u + c.nodes);
    const std::int64_t series = 37, steps = recurrent ? 4 : 1;
    const Dataset X = random_data(series, steps, c.inputs, false, 5);
    const Dataset Y = random_data(series, c.mode == Mode::every_step ? steps : 1, c.outputs, true, 6);
    CompiledNetwork compiled(net);
    GradientComputer computer;
    const BatchGradient gradient = computer.compute(compiled, X, Y, {code});
    Network copy = net;
    const double loss = dataset_losses(copy, X, Y, {code})[0];
    EXPECT_NEAR(gradient.losses[0], loss, 1e-13 * loss);  // summed in another order over steps

    const double h = 1e-6;
    auto check = [&](double& parameter, double analytic, const std::string& what) {
        const double saved = parameter;
        parameter = saved + h;
        const double up = measured_loss(net, compiled, X, Y, code);
        parameter = saved - h;
        const double down = measured_loss(net, compiled, X, Y, code);
        parameter = saved;
        const double numeric = (up - down) / (2 * h);
        EXPECT_NEAR(analytic, numeric, 1e-6 + 1e-5 * std::fabs(numeric)) << what;
    };
    const std::size_t connections = compiled.connection_count();
    const std::size_t stride = connections > 300 ? connections / 150 : 1;
    for (std::size_t k = 0; k < connections; k += stride)
        check(compiled.weights[k], gradient.weights[k], "weight " + std::to_string(k));
    for (std::int32_t k = c.inputs; k < c.nodes; k += c.nodes > 50 ? 7 : 1)
        check(compiled.biases[k], gradient.biases[k], "bias " + std::to_string(k));
    for (std::int32_t k = 0; k < c.inputs; ++k) EXPECT_EQ(gradient.biases[k], 0.0);
}

const std::vector<std::int32_t> all_codes = {activation::sigmoid, activation::tanh, activation::relu,
                                             activation::linear, 4};

INSTANTIATE_TEST_SUITE_P(
    RandomNetworks, FiniteDifferences,
    testing::Combine(
        testing::Values(
            FiniteDifferenceCase{"one_node_recurrent", 1, 0, 1, Mode::every_step, {activation::tanh}},
            FiniteDifferenceCase{"one_node", 1, 0, 1, Mode::feed_forward, {activation::sigmoid}},
            FiniteDifferenceCase{"sigmoid_ff", 6, 2, 2, Mode::feed_forward, {activation::sigmoid}},
            FiniteDifferenceCase{"tanh_ff", 6, 2, 2, Mode::feed_forward, {activation::tanh}},
            FiniteDifferenceCase{"relu_ff", 6, 2, 2, Mode::feed_forward, {activation::relu}},
            FiniteDifferenceCase{"linear_ff", 6, 2, 2, Mode::feed_forward, {activation::linear}},
            FiniteDifferenceCase{"mixed_ff_40", 40, 5, 3, Mode::feed_forward, all_codes},
            FiniteDifferenceCase{"mixed_ff_200", 200, 8, 3, Mode::feed_forward, all_codes},
            FiniteDifferenceCase{"sigmoid_rec", 6, 2, 2, Mode::every_step, {activation::sigmoid}},
            FiniteDifferenceCase{"tanh_rec", 6, 2, 2, Mode::every_step, {activation::tanh}},
            FiniteDifferenceCase{"relu_rec", 6, 2, 2, Mode::every_step, {activation::relu}},
            FiniteDifferenceCase{"linear_rec_last", 6, 2, 2, Mode::last_step, {activation::linear}},
            FiniteDifferenceCase{"mixed_rec_40", 40, 5, 3, Mode::every_step, all_codes},
            FiniteDifferenceCase{"mixed_rec_40_last", 40, 5, 3, Mode::last_step, all_codes},
            FiniteDifferenceCase{"mixed_rec_200", 200, 8, 3, Mode::every_step, all_codes}),
        testing::Values(loss::mse, loss::mae, loss::mape)),
    case_name);

// Cross-entropy reads the outputs as probabilities: sigmoid networks, whose outputs stay inside
// the clip, so the slope is the loss's own (targets outside [0, 1] included: the formula holds
// for any target).
INSTANTIATE_TEST_SUITE_P(
    SigmoidNetworks, FiniteDifferences,
    testing::Combine(
        testing::Values(FiniteDifferenceCase{"one_node", 1, 0, 1, Mode::feed_forward, {activation::sigmoid}},
                        FiniteDifferenceCase{"sigmoid_ff", 6, 2, 2, Mode::feed_forward, {activation::sigmoid}},
                        FiniteDifferenceCase{"sigmoid_ff_40", 40, 5, 3, Mode::feed_forward, {activation::sigmoid}},
                        FiniteDifferenceCase{"sigmoid_rec", 6, 2, 2, Mode::every_step, {activation::sigmoid}},
                        FiniteDifferenceCase{"sigmoid_rec_40_last", 40, 5, 3, Mode::last_step,
                                             {activation::sigmoid}}),
        testing::Values(loss::binary_crossentropy)),
    case_name);

// Input 0 -> output 1 (sigmoid), weight w, bias b, on one sample x with target y and mse:
// L = (s - y)^2 with s = sigmoid(w x + b), so dL/dw = 2 (s - y) s (1 - s) x, dL/db the same
// without x.
TEST(ReversePass, TwoNodeFeedForwardByHand) {
    Network net(1, 1, false);
    net.reset(2);
    net.set_connection(0, 1, 0.8);
    net.biases[1] = -0.3;
    net.activations[1] = activation::sigmoid;
    const Dataset X(1, 1, 1, {0.5}), Y(1, 1, 1, {0.25});
    const double s = 1.0 / (1.0 + std::exp(-(0.8 * 0.5 - 0.3)));
    GradientComputer computer;
    const BatchGradient g = computer.compute(CompiledNetwork(net), X, Y, {loss::mse});
    EXPECT_NEAR(g.losses[0], (s - 0.25) * (s - 0.25), 1e-15);
    EXPECT_NEAR(g.weights[0], 2 * (s - 0.25) * s * (1 - s) * 0.5, 1e-15);
    EXPECT_NEAR(g.biases[1], 2 * (s - 0.25) * s * (1 - s), 1e-15);
}

// Input 0 -> output 1 (linear, weight a) with the self connection 1 -> 1 (weight r), bias b,
// over two steps from zero state: v1 = a x1 + b, v2 = a x2 + r v1 + b. Against targets y1, y2
// with mse over both steps, L = ((v1 - y1)^2 + (v2 - y2)^2) / 2, so with e_i = v_i - y_i:
// dL/da = e1 x1 + e2 (x2 + r x1), dL/dr = e2 v1, dL/db = e1 + e2 (1 + r).
TEST(ReversePass, TwoNodeRecurrentByHand) {
    const double a = 0.7, r = -0.4, b = 0.2, x1 = 1.5, x2 = -0.5, y1 = 0.3, y2 = 0.9;
    Network net(1, 1, true);
    net.reset(2);
    net.set_connection(0, 1);
    net.set_connection(1, 1);
    net.set_connection(0, 1, a);
    net.set_connection(1, 1, r);
    net.biases[1] = b;
    net.activations[1] = activation::linear;
    const Dataset X(1, 2, 1, {x1, x2}), Y(1, 2, 1, {y1, y2});
    const double v1 = a * x1 + b, v2 = a * x2 + r * v1 + b, e1 = v1 - y1, e2 = v2 - y2;
    GradientComputer computer;
    const BatchGradient g = computer.compute(CompiledNetwork(net), X, Y, {loss::mse});
    EXPECT_NEAR(g.losses[0], (e1 * e1 + e2 * e2) / 2, 1e-15);
    EXPECT_NEAR(g.weights[0], e1 * x1 + e2 * (x2 + r * x1), 1e-15);  // 0 -> 1
    EXPECT_NEAR(g.weights[1], e2 * v1, 1e-15);                       // 1 -> 1
    EXPECT_NEAR(g.biases[1], e1 + e2 * (1 + r), 1e-15);
}

// A hidden node below the output reads the output's previous value (a backward connection),
// and the output reads the hidden node's value of this step: the delay of the in-place pass.
// Against central differences, with the 3 -> 2 connection from the node above.
TEST(ReversePass, BackwardConnectionReadsThePreviousStep) {
    Network net(1, 1, true);
    net.reset(3);
    net.set_connection(0, 1);
    net.set_connection(1, 2);
    net.set_connection(2, 1);
    net.set_connection(0, 1, 0.9);
    net.set_connection(1, 2, 1.1);
    net.set_connection(2, 1, -0.6);
    net.activations[1] = activation::tanh;
    net.activations[2] = activation::linear;
    const Dataset X(2, 3, 1, {1.0, -0.5, 0.25, 0.4, 0.8, -1.2}), Y(2, 3, 1, {0.1, 0.2, -0.3, 0.5, -0.1, 0.7});
    CompiledNetwork compiled(net);
    GradientComputer computer;
    const BatchGradient g = computer.compute(compiled, X, Y, {loss::mse});
    ASSERT_EQ(compiled.connection_count(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        const double saved = compiled.weights[c], h = 1e-6;
        compiled.weights[c] = saved + h;
        const double up = measured_loss(net, compiled, X, Y, loss::mse);
        compiled.weights[c] = saved - h;
        const double down = measured_loss(net, compiled, X, Y, loss::mse);
        compiled.weights[c] = saved;
        EXPECT_NEAR(g.weights[c], (up - down) / (2 * h), 1e-8) << c;
    }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

// The chunks of a batch may run on any thread in any order: the sums come out the same bits.
TEST(ReversePass, SameBitsForEveryWorkerCount) {
    // 301 samples: ten chunks of one block; 2500: 40 chunks of two blocks.
    for (const auto& [recurrent, samples] : {std::pair{false, 301}, {true, 301}, {false, 2500}, {true, 2500}}) {
        const Network net = random_network(30, 4, 2, recurrent, all_codes, 3);
        const Dataset X = random_data(samples, recurrent ? 3 : 1, 4, false, 8);
        const Dataset Y = random_data(samples, recurrent ? 3 : 1, 2, true, 9);
        const CompiledNetwork compiled(net);
        GradientComputer alone;
        const BatchGradient expected = alone.compute(compiled, X, Y, {loss::mse, loss::mae});
        for (std::int32_t workers : {2, 3, 5}) {
            WorkerPool pool(workers);
            const ParallelFor each = [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
                pool.run(count, task);
            };
            GradientComputer computer;
            for (int repeat = 0; repeat < 2; ++repeat) {  // the second time with the scratch reused
                const BatchGradient g = computer.compute(compiled, X, Y, {loss::mse, loss::mae}, each);
                EXPECT_TRUE(same_bits(g.weights, expected.weights)) << workers << " recurrent " << recurrent;
                EXPECT_TRUE(same_bits(g.biases, expected.biases)) << workers << " recurrent " << recurrent;
                EXPECT_TRUE(same_bits(g.losses, expected.losses)) << workers << " recurrent " << recurrent;
            }
        }
    }
}

// Weights are written back to the connections they came from; connections the feed-forward
// pass never reads (into an earlier node) and input biases keep their values.
TEST(ReversePass, StoreParametersWritesBackInPlace) {
    Network net = random_network(12, 3, 2, false, all_codes, 4);
    net.set_connection(9, 5);  // read by no feed-forward pass
    net.set_connection(9, 5, 3.0);
    net.biases[0] = 7.0;
    CompiledNetwork compiled(net);
    for (double& w : compiled.weights) w += 1.0;
    for (double& b : compiled.biases) b += 1.0;
    Network stored = net;
    store_parameters(compiled, stored);
    EXPECT_EQ(stored.weight(9, 5), 3.0);
    EXPECT_EQ(stored.biases[0], 7.0);
    EXPECT_EQ(stored.keys, net.keys);
    for (std::int32_t s = 0; s < 12; ++s)
        for (std::int32_t t = s + 1; t < 12; ++t)
            if (net.has_connection(s, t) && t >= 3) {
                EXPECT_EQ(stored.weight(s, t), net.weight(s, t) + 1.0);
            }
    for (std::int32_t k = 3; k < 12; ++k) EXPECT_EQ(stored.biases[k], net.biases[k] + 1.0);
}

}  // namespace
}  // namespace corvane
