/*
 * Tests for the one-step trainer `Learner` and for the whole `fit_on_dataset` run, on small linear
 * networks whose exact answers can be worked out by hand. `Learner` is checked for one Adam step,
 * a plain gradient step, the L2 penalty, how it drops a non-finite batch, and reset.
 * `fit_on_dataset` is checked for finding a known line, giving the same bits for any worker count,
 * its hooks, and the errors it raises for bad settings. The gradients these tests expect come from
 * a separate `GradientComputer` run on the same start, so each test compares against an
 * independent reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.hpp"
#include "network/gradient.hpp"
#include "training/config.hpp"
#include "training/fit.hpp"

namespace corvane {
namespace {

// Inputs feeding one linear output, with the given weights and bias.
Network linear_network(const std::vector<double>& weights, double bias) {
    const std::int32_t inputs = static_cast<std::int32_t>(weights.size());
    Network net(inputs, 1, false);
    // The network gets inputs + 1 nodes: nodes 0 to inputs - 1 are the inputs and node `inputs` is
    // the single output. With three weights the output is node 3, which is why the tests read
    // `biases[3]` and `weight(i, 3)`.
    net.reset(inputs + 1);
    net.activations.assign(static_cast<std::size_t>(inputs) + 1, activation::linear);
    // Only the output's bias is set; the input nodes keep whatever bias `reset` gave them.
    net.biases[inputs] = bias;
    for (std::int32_t i = 0; i < inputs; ++i) {
        net.set_connection(i, inputs, weights[i]);
    }
    return net;
}

// n samples of x ~ N(0, 1) and y = x . w + b exactly.
std::pair<Dataset, Dataset> linear_data(std::int64_t n, const std::vector<double>& w, double b, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::int64_t inputs = static_cast<std::int64_t>(w.size());
    // x is row-major, one row of `inputs` values per sample: 20 samples of 3 inputs give 60
    // values.
    std::vector<double> x(static_cast<std::size_t>(n * inputs)), y(static_cast<std::size_t>(n));
    for (std::int64_t s = 0; s < n; ++s) {
        y[s] = b;
        for (std::int64_t k = 0; k < inputs; ++k) {
            x[s * inputs + k] = normal(engine);
            y[s] += x[s * inputs + k] * w[k];
        }
    }
    // Each sample is one step, so the shapes are (n, 1, inputs) for X and (n, 1, 1) for Y.
    return {Dataset(n, 1, inputs, std::move(x)), Dataset(n, 1, 1, std::move(y))};
}

// The message must match exactly. An exception of any other type is not caught here, so it escapes
// and fails the test.
void expect_value_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no value_error, expected: " << message;
    } catch (const value_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// Adam's first step moves every parameter with a gradient by the learning rate against the
// gradient's sign (the corrected moments are g and g^2), give or take epsilon.
TEST(Learner, FirstAdamStepMovesEachParameterByTheLearningRate) {
    const Network net = linear_network({0.5, -1.0, 2.0}, 0.25);
    const auto [X, Y] = linear_data(20, {1.0, 1.0, 1.0}, 0.0, 1);
    AdamSettings adam;
    adam.learning_rate = 0.125;
    GradientComputer computer;
    // The reference gradient is taken from the same starting parameters the learner begins with,
    // so it is the slope the learner's first step uses.
    const BatchGradient gradient = computer.compute(CompiledNetwork(net), X, Y, {loss::mse});
    Learner learner(net, adam);
    std::vector<double> losses;
    ASSERT_TRUE(learner.step(X, Y, {loss::mse}, run_in_order, losses));
    EXPECT_EQ(losses, gradient.losses);
    const CompiledNetwork& after = learner.compiled();
    const CompiledNetwork before(net);
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(after.weights[c] - before.weights[c], -0.125 * std::copysign(1.0, gradient.weights[c]), 1e-6);
    EXPECT_NEAR(after.biases[3] - before.biases[3], -0.125 * std::copysign(1.0, gradient.biases[3]), 1e-6);
    EXPECT_EQ(after.biases[0], before.biases[0]);  // an input's bias is no parameter
}

// A plain gradient step moves every parameter by exactly -rate x its slope; one that would
// overflow a weight, or a batch of non-finite loss, changes nothing.
TEST(Learner, PlainStepFollowsTheGradientAndSkipsWhatIsNotFinite) {
    const Network net = linear_network({0.5, -1.0, 2.0}, 0.25);
    const auto [X, Y] = linear_data(20, {1.0, 1.0, 1.0}, 0.0, 1);
    GradientComputer computer;
    const BatchGradient gradient = computer.compute(CompiledNetwork(net), X, Y, {loss::mse});
    const CompiledNetwork before(net);
    Learner learner(net, {});
    std::vector<double> losses;
    ASSERT_TRUE(learner.descend(X, Y, {loss::mse}, 0.125, run_in_order, losses));
    EXPECT_EQ(losses, gradient.losses);
    const CompiledNetwork& after = learner.compiled();
    // Exact equality holds because a plain step is just w - rate * g, computed from the same
    // gradient bits.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(after.weights[c], before.weights[c] - 0.125 * gradient.weights[c]);
    EXPECT_EQ(after.biases[3], before.biases[3] - 0.125 * gradient.biases[3]);
    EXPECT_EQ(after.biases[0], before.biases[0]);

    Learner huge(net, {});
    // A rate of 1e308 times any gradient above 1 in size overflows to infinity, so the step is
    // refused and the parameters stay as they were.
    EXPECT_FALSE(huge.descend(X, Y, {loss::mse}, 1e308, run_in_order, losses));
    EXPECT_EQ(huge.compiled().weights, before.weights);
    EXPECT_EQ(huge.compiled().biases, before.biases);
    // NaN targets make the loss NaN. The same learner is reused, and it still holds the starting
    // parameters because its earlier step was refused.
    const Dataset bad(20, 1, 1, std::vector<double>(20, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(huge.descend(X, bad, {loss::mse}, 0.125, run_in_order, losses));
    EXPECT_EQ(huge.compiled().weights, before.weights);
}

// On data the network fits exactly the data gradient is 0, so what moves is the penalty's
// 2 * l2 * w alone: every weight shrinks by the learning rate, the bias stays.
TEST(Learner, L2ShrinksTheWeightsAndLeavesTheBiases) {
    const Network net = linear_network({0.5, -1.0, 2.0}, 0.25);
    // The data come from the network's own weights and bias, so every residual and the data
    // gradient are zero.
    const auto [X, Y] = linear_data(20, {0.5, -1.0, 2.0}, 0.25, 3);
    AdamSettings adam;
    adam.learning_rate = 0.125;
    adam.l2 = 0.01;
    // `plain` uses default settings. With a zero gradient it should not move, which shows that any
    // movement in `decaying` comes from the penalty alone.
    Learner decaying(net, adam), plain(net, {});
    std::vector<double> losses;
    ASSERT_TRUE(decaying.step(X, Y, {loss::mse}, run_in_order, losses));
    EXPECT_NEAR(losses[0], 0.0, 1e-20);  // the reported loss leaves the penalty out
    ASSERT_TRUE(plain.step(X, Y, {loss::mse}, run_in_order, losses));
    const CompiledNetwork before(net);
    const CompiledNetwork& after = decaying.compiled();
    for (std::size_t c = 0; c < 3; ++c) {
        // Adam's first step scales the penalty gradient 2 * l2 * w down to its sign, so each
        // weight moves 0.125 toward zero: 0.5 to 0.375, -1.0 to -0.875, 2.0 to 1.875.
        EXPECT_NEAR(after.weights[c] - before.weights[c], -0.125 * std::copysign(1.0, before.weights[c]), 1e-6);
        EXPECT_NEAR(plain.compiled().weights[c], before.weights[c], 1e-9);
    }
    // The penalty covers weights only, and the data gradient is zero, so the output bias stays
    // put.
    EXPECT_NEAR(after.biases[3], before.biases[3], 1e-9);
}

// A batch whose loss is not finite changes nothing, Adam's moments included: the next finite
// step is the first step again.
TEST(Learner, NonFiniteStepIsSkippedWhole) {
    const Network net = linear_network({0.5, -1.0}, 0.0);
    auto [X, Y] = linear_data(8, {1.0, 2.0}, 0.5, 2);
    Dataset bad(8, 1, 1, std::vector<double>(8, std::numeric_limits<double>::infinity()));
    Learner skipping(net, {}), plain(net, {});
    std::vector<double> losses;
    EXPECT_FALSE(skipping.step(X, bad, {loss::mse}, run_in_order, losses));
    // The loss is still reported when the step is refused.
    EXPECT_TRUE(std::isinf(losses[0]));
    EXPECT_EQ(skipping.compiled().weights, CompiledNetwork(net).weights);
    // If the refused step had changed Adam's moments or step count, this step would differ from
    // `plain`'s first step.
    ASSERT_TRUE(skipping.step(X, Y, {loss::mse}, run_in_order, losses));
    ASSERT_TRUE(plain.step(X, Y, {loss::mse}, run_in_order, losses));
    EXPECT_EQ(skipping.compiled().weights, plain.compiled().weights);
    EXPECT_EQ(skipping.compiled().biases, plain.compiled().biases);
}

// A learner reset to another network (of another size) steps as a new one would.
TEST(Learner, ResetStartsOver) {
    const auto [X, Y] = linear_data(16, {1.0, 2.0}, 0.5, 7);
    const Network first = linear_network({0.3, 0.1}, 0.0);
    // Two inputs, a tanh hidden node 2 and a linear output node 3. It has a different node count
    // from `first`, so reset must also resize the learner's state.
    Network second(2, 1, false);
    second.reset(4);
    second.activations = {activation::linear, activation::linear, activation::tanh, activation::linear};
    for (auto [s, t, w] : {std::tuple{0, 2, 0.5}, {1, 2, -0.25}, {2, 3, 1.5}, {0, 3, 0.75}}) {
        second.set_connection(s, t, w);
    }
    Learner reused(first, {}), fresh(second, {});
    std::vector<double> losses;
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(reused.step(X, Y, {loss::mse}, run_in_order, losses));
    reused.reset(second);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(reused.step(X, Y, {loss::mse}, run_in_order, losses));
        ASSERT_TRUE(fresh.step(X, Y, {loss::mse}, run_in_order, losses));
    }
    // Both copies start as `second`, so any difference between them comes only from what `store`
    // writes back.
    Network a = second, b = second;
    reused.store(a);
    fresh.store(b);
    EXPECT_TRUE(a == b);
    // Shows that the six steps really moved the parameters, so the equality above is not trivial.
    EXPECT_FALSE(a == second);
}

TEST(Fit, LinearNetworkFindsTheExactLine) {
    const std::vector<double> w = {0.7, -1.3, 0.2};
    const auto [X, Y] = linear_data(200, w, 0.4, 3);
    FitSettings settings;
    settings.loss_codes = {loss::mse, loss::mae};
    settings.verbose = 0;
    settings.seed = 9;
    const EvolutionResult result = fit_on_dataset(linear_network({0, 0, 0}, 0), X, Y, nullptr, nullptr, settings, {});
    // `weight(i, 3)` is the connection from input i to the output node.
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_NEAR(result.best.weight(i, 3), w[i], 1e-3);
    EXPECT_NEAR(result.best.biases[3], 0.4, 1e-3);
    // There is one history series per loss code: the first loss is keyed "loss", the others by
    // their loss names.
    ASSERT_EQ(result.history.size(), 2u);
    EXPECT_EQ(result.history[0].key, "loss");
    EXPECT_EQ(result.history[1].key, "mae");
    // History gets one value per epoch (see the hook test below), so the default settings run 300
    // epochs here.
    EXPECT_EQ(result.history[0].values.size(), 300u);
    EXPECT_LT(result.history[0].values.back(), 1e-5);
}

// Many chunks per batch: the run is the same bits for any number of threads.
TEST(Fit, SameNetworkForEveryWorkerCount) {
    // A recurrent network with 3 inputs and 2 outputs over 9 nodes.
    Network net(3, 2, true);
    net.reset(9);
    std::mt19937 engine(4);
    std::normal_distribution<double> normal(0.0, 0.5);
    // The non-input nodes alternate between tanh (odd k) and sigmoid (even k). Each may read any
    // node, itself and later nodes included, and about half of those connections are drawn.
    for (std::int32_t k = 3; k < 9; ++k) {
        net.activations[k] = k % 2 ? activation::tanh : activation::sigmoid;
        for (std::int32_t s = 0; s < 9; ++s)
            if (engine() % 2) {
                net.set_connection(s, k, normal(engine));
            }
    }
    // 300 series of 4 steps; Y holds a target for every step.
    std::vector<double> x(300 * 4 * 3), y(300 * 4 * 2);
    for (double& v : x) v = normal(engine);
    for (double& v : y) v = normal(engine);
    const Dataset X(300, 4, 3, x), Y(300, 4, 2, y);
    FitSettings settings;
    settings.loss_codes = {loss::mse};
    // 300 series in batches of 150 give two batches per epoch.
    settings.batch_size = 150;
    settings.epochs = 4;
    settings.verbose = 0;
    settings.seed = 2;
    const EvolutionResult alone = fit_on_dataset(net, X, Y, nullptr, nullptr, settings, {});
    // Training must change the network, or the equalities below would hold trivially.
    EXPECT_FALSE(alone.best == net);
    for (std::int32_t workers : {2, 3, 8}) {
        settings.workers = workers;
        const EvolutionResult result = fit_on_dataset(net, X, Y, nullptr, nullptr, settings, {});
        // Exact equality: the network and the loss history must be the same bits for every worker
        // count.
        EXPECT_TRUE(result.best == alone.best) << workers;
        EXPECT_EQ(result.history[0].values, alone.history[0].values) << workers;
    }
}

TEST(Fit, HooksStopInterruptAndHearTheSkippedSteps) {
    const auto [X, Y] = linear_data(40, {1.0}, 0.0, 5);
    FitSettings settings;
    settings.loss_codes = {loss::mse};
    settings.verbose = 0;
    // 40 samples in batches of 10 give four batches per epoch.
    settings.batch_size = 10;
    EvolutionHooks hooks;
    std::vector<std::int32_t> epochs;
    hooks.epoch_end = [&](std::int32_t epoch, const History& history, const Network&) {
        epochs.push_back(epoch);
        EXPECT_EQ(history[0].values.size(), static_cast<std::size_t>(epoch) + 1);
        // Returning true stops the run. Stopping after epoch index 2 leaves three history values.
        return epoch == 2;
    };
    EXPECT_EQ(fit_on_dataset(linear_network({0}, 0), X, Y, nullptr, nullptr, settings, hooks).history[0].values.size(),
              3u);
    EXPECT_EQ(epochs, (std::vector<std::int32_t>{0, 1, 2}));

    std::int32_t checks = 0;
    hooks.epoch_end = nullptr;
    hooks.check_interrupt = [&] {
        // Checks come before each batch, so the 7th falls on the third batch of the second epoch;
        // the exception escapes `fit_on_dataset`.
        if (++checks == 7) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(fit_on_dataset(linear_network({0}, 0), X, Y, nullptr, nullptr, settings, hooks), std::runtime_error);
    EXPECT_EQ(checks, 7);  // before every batch

    std::string text;
    hooks.check_interrupt = [] {};
    hooks.output = [&](std::string_view line) { text += line; };
    // Inputs of 1e300 times the weight 1e10 overflow, so every batch's loss is infinite.
    const Dataset huge(40, 1, 1, std::vector<double>(40, 1e300));
    settings.epochs = 1;
    const Network start = linear_network({1e10}, 0);
    const EvolutionResult result = fit_on_dataset(start, huge, Y, nullptr, nullptr, settings, hooks);
    // The warning numbers epochs from 1 and counts all four skipped batches.
    EXPECT_EQ(text, "WARNING! 4 of the 4 steps of epoch 1 were skipped: their loss or gradient was not finite.\n");
    // Since every step was skipped, the best network is the starting one.
    EXPECT_TRUE(result.best == start);
}

TEST(Fit, SettingsNoRunCanUseAreRefused) {
    const auto [X, Y] = linear_data(10, {1.0}, 0.0, 6);
    const Network net = linear_network({0}, 0);
    // A loss code is filled in only when none is given, so each case fails on exactly the one
    // setting it changes. The returned closure keeps its own copy of the settings.
    auto run = [&](FitSettings settings) {
        if (settings.loss_codes.empty()) settings.loss_codes = {loss::mse};
        return [&, settings] { fit_on_dataset(net, X, Y, nullptr, nullptr, settings, {}); };
    };
    FitSettings s;
    s.epochs = -2;
    expect_value_error(run(s), "epochs must not be negative, got -2.");
    s = {};
    s.batch_size = 0;
    expect_value_error(run(s), "batch_size must be -1 (one batch) or at least 1, got 0.");
    s = {};
    s.adam.learning_rate = -1;
    expect_value_error(run(s), "learning_rate must be a finite number above 0, got -1.");
    s = {};
    s.adam.beta_2 = 1;
    expect_value_error(run(s), "beta_2 must be at least 0 and below 1, got 1.");
    s = {};
    s.adam.l2 = -0.5;
    expect_value_error(run(s), "l2 must be a finite number not below 0, got -0.5.");
    s = {};
    // 7 is not a loss code the fit accepts.
    s.loss_codes = {7};
    expect_value_error(run(s), "Unknown loss code 7.");
    s = {};
    s.loss_codes = {loss::mse};
    // The data have one input value per sample, but this network has two inputs.
    expect_value_error([&] { fit_on_dataset(linear_network({0, 0}, 0), X, Y, nullptr, nullptr, s, {}); },
                       "A sample holds 1 values but the network has 2 inputs.");
}

}  // namespace
}  // namespace corvane
