#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "training/evolution.hpp"
#include "variation/weight_search.hpp"
#include "reference_forward.hpp"
#include "variation_helpers.hpp"

using namespace corvane;
using testing_support::build_network;
using testing_support::random_network;
using testing_support::ReferencePass;

namespace {

// A random symmetric matrix of size n, row by row, with entries drawn from `seed`.
std::vector<double> symmetric(std::size_t n, std::uint64_t seed, double diagonal_boost = 0.0) {
    Random random = stream(seed, stream_kind::initial_network, 0, 0);
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) m[i * n + j] = m[j * n + i] = random.standard_normal();
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] += diagonal_boost;
    return m;
}

// The sum of squared parameters: a bowl whose minimum is every bias and weight at `target`.
double bowl(const Network& network, double target) {
    double sum = 0.0;
    for (double v : network_parameters(network)) sum += (v - target) * (v - target);
    return sum;
}

}  // namespace

TEST(NetworkParameters, BiasesOfNonInputsThenWeightsRowByRowAndBack) {
    Network net = build_network(2, 1, 4, false, {{0, 2, 1.5}, {1, 3, -2.0}, {2, 3, 0.25}});
    EXPECT_EQ(network_parameters(net), (std::vector<double>{net.biases[2], net.biases[3], 1.5, -2.0, 0.25}));
    set_network_parameters(net, std::vector<double>{1, 2, 3, 4, 5});
    EXPECT_EQ(net.biases, (std::vector<double>{0.1, 0.2, 1, 2}));
    EXPECT_EQ(net.weight(0, 2), 3);
    EXPECT_EQ(net.weight(1, 3), 4);
    EXPECT_EQ(net.weight(2, 3), 5);
    const Network before = net;
    EXPECT_THROW(set_network_parameters(net, std::vector<double>{1, 2}), std::exception);
    EXPECT_THROW(set_network_parameters(net, std::vector<double>{1, 2, 3, 4, 5, 6}), std::exception);
    EXPECT_EQ(net, before);
}

class SymmetricEigenTest : public ::testing::TestWithParam<std::size_t> {};

// V diag(values) V' rebuilds the matrix, V is orthonormal, values ascend.
TEST_P(SymmetricEigenTest, DecompositionRebuildsTheMatrix) {
    const std::size_t n = GetParam();
    const std::vector<double> a = symmetric(n, 7 + n);
    std::vector<double> v = a, values;
    ASSERT_TRUE(symmetric_eigen(v, values, n));
    ASSERT_EQ(values.size(), n);
    for (std::size_t c = 1; c < n; ++c) EXPECT_LE(values[c - 1], values[c]);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double rebuilt = 0.0, dot = 0.0;
            for (std::size_t c = 0; c < n; ++c) {
                rebuilt += v[i * n + c] * values[c] * v[j * n + c];
                dot += v[c * n + i] * v[c * n + j];
            }
            EXPECT_NEAR(rebuilt, a[i * n + j], 1e-10 * static_cast<double>(n));
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-10 * static_cast<double>(n));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SymmetricEigenTest, ::testing::Values(1, 2, 3, 10, 64));

TEST(SymmetricEigen, DiagonalAndRepeatedEigenvalues) {
    std::vector<double> identity = {2, 0, 0, 0, 2, 0, 0, 0, 2}, values;
    ASSERT_TRUE(symmetric_eigen(identity, values, 3));
    EXPECT_EQ(values, (std::vector<double>{2, 2, 2}));
    std::vector<double> diagonal = {3, 0, 0, 1}, values2;
    ASSERT_TRUE(symmetric_eigen(diagonal, values2, 2));
    EXPECT_EQ(values2, (std::vector<double>{1, 3}));
}

TEST(CmaSearch, CandidatesKeepTheStructureAndAreDrawnFromTheirStreams) {
    const Network start = random_network(3, 2, 7, false);
    CmaSearch search(start, 6, 0.5);
    const Population a = search.ask(11, 4, run_in_order), b = search.ask(11, 4, run_in_order);
    ASSERT_EQ(a.size(), 6u);
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k], b[k]);
        EXPECT_EQ(a[k].keys, start.keys);
        EXPECT_EQ(a[k].activations, start.activations);
        EXPECT_NE(network_parameters(a[k]), network_parameters(start));
    }
    EXPECT_NE(a[0], search.ask(11, 5, run_in_order)[0]);
    EXPECT_NE(a[0], search.ask(12, 4, run_in_order)[0]);
}

// On a bowl over every parameter the search must close in on the minimum: the mean reaches it
// and the step size shrinks, from a start far away; with or without the active update.
class CmaBowlTest : public ::testing::TestWithParam<double> {};

TEST_P(CmaBowlTest, FindsTheMinimumOfABowl) {
    const Network start = random_network(3, 2, 7, false);
    CmaSearch search(start, 12, 0.5, 0, GetParam());
    const double start_distance = bowl(start, 1.0);
    for (std::uint64_t g = 0; g < 400; ++g) {
        const Population candidates = search.ask(3, g, run_in_order);
        std::vector<LossList> losses;
        for (const Network& c : candidates) losses.push_back({bowl(c, 1.0)});
        search.tell(candidates, losses);
    }
    Network at_mean = start;
    set_network_parameters(at_mean, search.mean());
    EXPECT_GT(start_distance, 1.0);
    EXPECT_LT(bowl(at_mean, 1.0), 1e-8);
    EXPECT_LT(search.step_size(), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Active, CmaBowlTest, ::testing::Values(0.0, 0.5, 1.0));

// A long narrow valley (scales 1 to 1000 along the parameters, so the covariance must learn a
// condition number of 10^6): the active update, which shrinks the covariance along failed steps,
// must keep it a valid covariance and reach the minimum, and no later than the plain update.
TEST(CmaSearch, TheActiveUpdateLearnsANarrowValley) {
    const Network start = random_network(2, 2, 4, false);
    auto valley = [](const Network& network) {
        const std::vector<double> values = network_parameters(network);
        double sum = 0.0;
        for (std::size_t j = 0; j < values.size(); ++j) {
            const double scale = std::pow(1000.0, static_cast<double>(j) / static_cast<double>(values.size() - 1));
            sum += scale * scale * values[j] * values[j];
        }
        return sum;
    };
    auto generations_to = [&](double active) {
        CmaSearch search(start, 10, 0.5, 0, active);
        for (std::uint64_t g = 0; g < 3000; ++g) {
            const Population candidates = search.ask(5, g, run_in_order);
            std::vector<LossList> losses;
            for (const Network& c : candidates) losses.push_back({valley(c)});
            search.tell(candidates, losses);
            Network at_mean = start;
            set_network_parameters(at_mean, search.mean());
            if (valley(at_mean) < 1e-10) return g;
        }
        return std::uint64_t{3000};
    };
    const std::uint64_t plain = generations_to(0.0), active = generations_to(1.0);
    EXPECT_LT(plain, 3000u);
    EXPECT_LT(active, 3000u);
    EXPECT_LE(active, plain);
}

// NaN losses rank last; a generation of nothing but NaN leaves the distribution as it was.
TEST(CmaSearch, NanLossesTeachNothing) {
    const Network start = random_network(2, 1, 4, false);
    CmaSearch search(start, 4, 0.5);
    const Population candidates = search.ask(1, 0, run_in_order);
    search.tell(candidates, std::vector<LossList>(4, LossList{std::nan("")}));
    EXPECT_EQ(search.mean(), network_parameters(start));
    EXPECT_EQ(search.step_size(), 0.5);
    EXPECT_EQ(search.ask(1, 1, run_in_order)[0], CmaSearch(start, 4, 0.5).ask(1, 1, run_in_order)[0]);
}

TEST(CmaSearch, FunctionEvolutionIsTheSameForEveryWorkerCount) {
    EvolutionSettings settings;
    settings.pop_size = 4;
    settings.epochs = 15;
    settings.verbose = 0;
    settings.seed = 5;
    settings.variation.weight_search = WeightSearch::cma;
    EvolutionHooks hooks;
    std::vector<std::size_t> seen;
    hooks.score = [&](Population& candidates) {
        seen.push_back(candidates.size());
        std::vector<LossList> scores;
        for (const Network& c : candidates) scores.push_back({bowl(c, 0.5)});
        return scores;
    };
    const Network start = random_network(2, 1, 5, false);
    EvolutionResult one = evolve_on_function(start, settings, hooks);
    EXPECT_EQ(seen, std::vector<std::size_t>(15, 8));
    settings.workers = 2;
    EvolutionResult two = evolve_on_function(start, settings, hooks);
    EXPECT_EQ(one.best, two.best);
    ASSERT_EQ(one.history[0].values.size(), 15u);
    EXPECT_EQ(0, std::memcmp(one.history[0].values.data(), two.history[0].values.data(), 15 * sizeof(double)));
    EXPECT_LT(one.history[0].values.back(), one.history[0].values.front());
    EXPECT_EQ(one.best.keys, start.keys);
}

// Growth adds a node whose values are all 0: the network at the mean computes what it computed,
// and what the search learnt of the old values (mean, step size) stays.
TEST(CmaSearch, GrowthKeepsTheFunctionAndWhatWasLearnt) {
    const Network start = random_network(3, 2, 7, false);
    CmaSearch search(start, 8, 0.5);
    for (std::uint64_t g = 0; g < 30; ++g) {
        const Population candidates = search.ask(3, g, run_in_order);
        std::vector<LossList> losses;
        for (const Network& c : candidates) losses.push_back({bowl(c, 1.0)});
        search.tell(candidates, losses);
    }
    Network before = search.structure();
    set_network_parameters(before, search.mean());
    const double step = search.step_size();
    search.grow(activation::tanh);
    Network after = search.structure();
    set_network_parameters(after, search.mean());
    ASSERT_EQ(after.node_count, before.node_count + 1);
    const std::int32_t g = after.node_count - after.outputs - 1;
    EXPECT_EQ(after.activations[g], activation::tanh);
    for (std::int32_t s = 0; s < g; ++s) EXPECT_TRUE(after.has_connection(s, g));
    for (std::int32_t t = g + 1; t < after.node_count; ++t) EXPECT_TRUE(after.has_connection(g, t));
    EXPECT_EQ(search.dimension(), network_parameters(before).size() + 1 + static_cast<std::size_t>(g) + 2);
    EXPECT_EQ(search.step_size(), step);
    for (const std::vector<double>& input : {std::vector<double>{0.5, -1, 2}, std::vector<double>{3, 0, -0.25}})
        EXPECT_EQ(ReferencePass(before).forward(input), ReferencePass(after).forward(input));
    // The search goes on in the grown space.
    const Population candidates = search.ask(3, 30, run_in_order);
    EXPECT_EQ(candidates[0].node_count, after.node_count);
    std::vector<LossList> losses;
    for (const Network& c : candidates) losses.push_back({bowl(c, 1.0)});
    search.tell(candidates, losses);
}

// With growth on, a run whose best loss stops falling grows one node per stall.
TEST(CmaSearch, AStalledRunGrows) {
    EvolutionSettings settings;
    settings.pop_size = 3;
    settings.epochs = 13;
    settings.verbose = 0;
    settings.variation.weight_search = WeightSearch::cma;
    settings.variation.search_growth = 5;
    settings.monitor_codes = {0};
    EvolutionHooks hooks;
    hooks.score = [](Population& candidates) { return std::vector<LossList>(candidates.size(), LossList{1.0}); };
    const Network start = random_network(2, 1, 3, false);
    EvolutionResult result = evolve_on_function(start, settings, hooks);
    // The first generation sets the best; after 5 stalled ones (generation 6) a node joins, and
    // again after generation 12: generation 13's candidates have two nodes more.
    EXPECT_EQ(result.best.node_count, 5);
    EXPECT_EQ(result.history.back().values.front(), 3);
    EXPECT_EQ(result.history.back().values.back(), 5);
}
