/*
 * Checks the Network type and its free helpers against hand-worked cases: the activation codes,
 * which source-target pairs each mode allows or keeps, how randomize fills every allowed pair, and
 * the forward results that ReferencePass computes. Networks are built in one of two ways:
 * constructed, reset and randomized with a seeded Random, or built by hand through hand_network
 * and link, which set each bias, code and weight directly. Later tests cover table edits (reset,
 * copy, node insertion and erasure), the is_valid rule, and the size checks that throw
 * std::bad_alloc. Each TEST stands alone, and state carries between forward calls only within one
 * ReferencePass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "network/network.hpp"
#include "random/random.hpp"
#include "reference_forward.hpp"

using namespace corvane;
using corvane::testing_support::ReferencePass;

namespace {

// A hand-made network: every bias, code and weight set by the test.
Network hand_network(std::int32_t inputs, std::int32_t outputs, std::int32_t n, bool recurrent) {
    // The constructor gives inputs plus outputs nodes, so 2 and 1 give a node_count of 3. Reset
    // then sets the count to n with no connections and zero biases, as the reset test confirms.
    Network network(inputs, outputs, recurrent);
    network.reset(n);
    return network;
}

// Lets hand-built tests read as edge lists. set_connection adds the pair or overwrites its weight,
// and it accepts pairs the mode does not allow.
void link(Network& network, std::int32_t s, std::int32_t t, double w) {
    network.set_connection(s, t, w);
}

}  // namespace

TEST(Network, ConstructedNetworkHasNoConnectionsAndOutputsHalf) {
    Network network(2, 1, false);
    // Before any reset, node_count is inputs plus outputs, so every node is an input or an output.
    EXPECT_EQ(network.node_count, 3);
    EXPECT_EQ(network.connection_count(), 0);
    for (double b : network.biases) EXPECT_EQ(b, 0.0);
    for (int code : network.activations) EXPECT_EQ(code, 0);
    // With no connections and a zero bias, the output is activation code 0 of zero, sigmoid(0) =
    // 0.5, whatever the inputs.
    EXPECT_EQ(ReferencePass(network).forward({0.3, -7.0}), std::vector<double>{0.5});
    // A default-constructed Network passes is_valid as well.
    EXPECT_TRUE(is_valid(Network()));
}

// One row of the activation table: a code, an input and the expected value. A NaN expected value
// means the result must be NaN too.
struct ActivationCase {
    const char* name;
    std::int32_t code;
    double x;
    double expected;
};

class ActivationTest : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(ActivationTest, Value) {
    const ActivationCase& c = GetParam();
    const double got = activate(c.code, c.x);
    // NaN never compares equal, so a NaN expectation is checked with isnan rather than
    // EXPECT_DOUBLE_EQ.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got));
    else
        EXPECT_DOUBLE_EQ(got, c.expected);
}

// Codes 0 to 3 are sigmoid, tanh, ReLU and linear. ReLU maps NaN to 0, and any code outside 0..3,
// negative ones included, yields 0.
INSTANTIATE_TEST_SUITE_P(Codes, ActivationTest,
                         ::testing::Values(ActivationCase{"sigmoid_zero", 0, 0.0, 0.5},
                                           ActivationCase{"sigmoid_two", 0, 2.0, 1.0 / (1.0 + std::exp(-2.0))},
                                           ActivationCase{"tanh", 1, 0.5, std::tanh(0.5)},
                                           ActivationCase{"relu_negative", 2, -3.0, 0.0},
                                           ActivationCase{"relu_positive", 2, 3.0, 3.0},
                                           ActivationCase{"relu_nan", 2, std::nan(""), 0.0},
                                           ActivationCase{"linear", 3, -4.25, -4.25},
                                           ActivationCase{"unknown_code", 7, 5.0, 0.0},
                                           ActivationCase{"negative_code", -1, 5.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Network, RandomizeCreatesEveryAllowedConnection) {
    Random random(1);
    Network forward(2, 1, false);
    forward.reset(5);
    forward.randomize(random);
    // In feed-forward mode with 2 inputs, 1 output and 5 nodes, each non-output source s links to
    // every t above s and at least 2: 3 + 3 + 2 + 1 = 9.
    EXPECT_EQ(forward.connection_count(), 9);
    for (int s = 0; s < 5; ++s)
        for (int t = 0; t < 5; ++t) EXPECT_EQ(forward.has_connection(s, t), forward.allowed(s, t)) << s << "->" << t;
    EXPECT_TRUE(forward.has_connection(2, 3));
    // Feed-forward pairs run only from a lower index to a higher one.
    EXPECT_FALSE(forward.has_connection(3, 2));

    Network recurrent(2, 1, true);
    recurrent.reset(5);
    recurrent.randomize(random);
    // In recurrent mode each of the 4 non-output sources reaches all 3 non-input nodes, itself
    // included: 4 * 3 = 12.
    EXPECT_EQ(recurrent.connection_count(), 12);
    EXPECT_TRUE(recurrent.has_connection(2, 2));
    EXPECT_TRUE(recurrent.has_connection(3, 2));
    EXPECT_FALSE(recurrent.has_connection(4, 2));  // outputs feed nothing
    EXPECT_FALSE(recurrent.has_connection(0, 1));  // inputs are fed by nothing
    EXPECT_TRUE(is_valid(forward));
    EXPECT_TRUE(is_valid(recurrent));
    // Randomized codes stay within the four known codes 0..3.
    for (int code : recurrent.activations) EXPECT_TRUE(code >= 0 && code < 4);
}

TEST(Network, ConnectionCountFormulaForLargerNetworks) {
    Random random(2);
    for (bool recurrent : {false, true}) {
        Network network(3, 2, recurrent);
        network.reset(40);  // more than one 32-bit word per row
        network.randomize(random);
        std::int64_t expected = 0;
        // Only the first 38 nodes are sources. A feed-forward source s reaches t from max(3, s +
        // 1) to 39, while a recurrent source reaches all 37 non-input nodes. So s = 0 has 37
        // targets in either mode, and s = 10 has 29 in feed-forward.
        for (int s = 0; s < 40 - 2; ++s) expected += recurrent ? 40 - 3 : 40 - std::max(3, s + 1);
        EXPECT_EQ(network.connection_count(), expected);
    }
}

using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

// The pair sets of 2 inputs (0, 1), hidden 2, outputs 3 and 4, listed by hand.
struct PairSetCase {
    const char* name;
    bool recurrent;
    // allowed lists the pairs randomize may create, and kept lists the pairs a forward pass reads.
    // Both are in source-then-target order.
    Pairs allowed;
    Pairs kept;
};

class PairSets : public ::testing::TestWithParam<PairSetCase> {};

TEST_P(PairSets, VisitorsAndPredicatesAgreeWithTheHandListedPairs) {
    const PairSetCase& c = GetParam();
    constexpr std::int32_t n = 5, inputs = 2, outputs = 2;
    Pairs allowed, kept;
    // The vectors are compared element by element, so both visitors must also yield their pairs in
    // source-then-target order.
    for_each_allowed_pair(n, inputs, outputs, c.recurrent,
                          [&](std::int32_t s, std::int32_t t) { allowed.emplace_back(s, t); });
    for_each_kept_pair(n, c.recurrent, [&](std::int32_t s, std::int32_t t) { kept.emplace_back(s, t); });
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(kept, c.kept);
    // The member predicates are checked against the same lists over all 25 ordered pairs, so
    // visitors and predicates must agree.
    Network network = hand_network(inputs, outputs, n, c.recurrent);
    for (std::int32_t s = 0; s < n; ++s) {
        for (std::int32_t t = 0; t < n; ++t) {
            const bool listed = std::find(c.allowed.begin(), c.allowed.end(), std::pair{s, t}) != c.allowed.end();
            EXPECT_EQ(network.allowed(s, t), listed) << s << " -> " << t;
            const bool stored = std::find(c.kept.begin(), c.kept.end(), std::pair{s, t}) != c.kept.end();
            EXPECT_EQ(network.kept(s, t), stored) << s << " -> " << t;
        }
    }
}

// Every ordered pair of n nodes, self pairs included, in source-then-target order; the recurrent
// case keeps all of them.
Pairs all_pairs(std::int32_t n) {
    Pairs pairs;
    for (std::int32_t s = 0; s < n; ++s)
        for (std::int32_t t = 0; t < n; ++t) pairs.emplace_back(s, t);
    return pairs;
}

// Feed-forward allows 8 of the 10 kept pairs with s < t, because 0 -> 1 joins two inputs and 3 ->
// 4 starts at an output. Recurrent adds only 2 -> 2 to the allowed set while keeping all 25 pairs.
INSTANTIATE_TEST_SUITE_P(
    Modes, PairSets,
    ::testing::Values(
        PairSetCase{"feed_forward", false,
                    {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}},
                    {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}},
        PairSetCase{"recurrent", true,
                    {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 2}, {2, 3}, {2, 4}},
                    all_pairs(5)}),
    [](const ::testing::TestParamInfo<PairSetCase>& info) { return std::string(info.param.name); });

TEST(Network, ForwardIsProductThenSumInNodeOrder) {
    // 0, 1 inputs; 2 hidden (linear); 3 output (linear).
    Network network = hand_network(2, 1, 4, false);
    network.activations = {0, 0, activation::linear, activation::linear};
    network.biases = {9.0, 9.0, 0.5, -1.0};  // input biases never apply
    link(network, 0, 2, 2.0);
    link(network, 1, 2, -1.0);
    link(network, 2, 3, 3.0);
    link(network, 0, 3, 0.25);
    // node 2 = 0.5 + 2*1 + -1*4 = -1.5; node 3 = -1 + 0.25*1 + 3*-1.5 = -5.25
    ReferencePass pass(network);
    // The third input value has no node and is ignored.
    EXPECT_EQ(pass.forward({1.0, 4.0, 99.0}), std::vector<double>{-5.25});
    // state.values holds each node's value after the pass, and an input node holds its input
    // unchanged, with no bias of 9 added.
    EXPECT_EQ(pass.state.values[0], 1.0);
    // A feed-forward pass carries nothing over, so repeating it gives the same output.
    EXPECT_EQ(pass.forward({1.0, 4.0}), std::vector<double>{-5.25});
}

TEST(Network, FeedForwardIgnoresBackwardAndSelfConnections) {
    Network network = hand_network(1, 1, 3, false);
    network.activations = {0, activation::linear, activation::linear};
    link(network, 0, 1, 1.0);
    link(network, 1, 2, 1.0);
    link(network, 1, 1, 5.0);  // left behind by a switch from recurrent mode
    link(network, 2, 1, 5.0);
    ReferencePass pass(network);
    // Only 0 -> 1 and 1 -> 2 are read, so node 1 = 2 and node 2 = 2. Reading either weight of 5
    // would change the output.
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{2.0});
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{2.0});
}

TEST(Network, RecurrentConnectionsCarryOnePassOfDelay) {
    // 0 input; 1 hidden linear with a self connection; 2 output linear fed by 1.
    Network network = hand_network(1, 1, 3, true);
    network.activations = {0, activation::linear, activation::linear};
    link(network, 0, 1, 1.0);
    link(network, 1, 1, 0.5);
    link(network, 1, 2, 1.0);
    ReferencePass pass(network);
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{2.0});   // 2 + 0.5 * 0
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{3.0});   // 2 + 0.5 * 2
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{3.5});
    // clear zeroes the carried node values, so the next pass starts from 2 again.
    pass.clear();
    EXPECT_EQ(pass.forward({2.0}), std::vector<double>{2.0});
}

TEST(Network, RecurrentBackwardConnectionReadsThePreviousPass) {
    // The output 2 feeds hidden 1 back: the hidden node sees the output of the previous pass.
    Network network = hand_network(1, 1, 3, true);
    network.outputs = 1;
    network.activations = {0, activation::linear, activation::linear};
    link(network, 0, 1, 1.0);
    link(network, 1, 2, 2.0);
    network.set_connection(2, 1);  // not an allowed connection, but the pass must still read it
    network.set_connection(2, 1, 1.0);
    ReferencePass pass(network);
    EXPECT_EQ(pass.forward({1.0}), std::vector<double>{2.0});  // h = 1 + 0, o = 2
    EXPECT_EQ(pass.forward({1.0}), std::vector<double>{6.0});  // h = 1 + 2, o = 6
}

TEST(Network, OutputsAreTheLastNodesInOrder) {
    Network network = hand_network(1, 2, 3, false);
    network.activations = {0, activation::linear, activation::linear};
    network.biases = {0, 3.0, -2.0};
    // With 1 input and 2 outputs in 3 nodes, nodes 1 and 2 are the outputs. They come back in node
    // order as their linear biases.
    EXPECT_EQ(ReferencePass(network).forward({0.0}), (std::vector<double>{3.0, -2.0}));
}

// Biases, weights and codes come from the source: the same seed gives the same network, another
// seed another one; biases and weights are standard normal, codes uniform over the four.
TEST(Network, RandomizeDrawsEverythingFromTheSource) {
    auto randomized = [](std::uint64_t seed) {
        Network network(3, 2, false);
        network.reset(60);
        Random random(seed);
        network.randomize(random);
        return network;
    };
    // The same seed gives networks equal under operator==, and seed 6 gives a different one.
    const Network a = randomized(5);
    EXPECT_TRUE(a == randomized(5));
    EXPECT_FALSE(a == randomized(6));
    std::vector<double> values = a.biases;
    for (int s = 0; s < 60; ++s)
        for (int t = 0; t < 60; ++t)
            if (a.has_connection(s, t)) values.push_back(a.weight(s, t));
    // 60 feed-forward nodes with 3 inputs and 2 outputs make 171 + 1595 = 1766 connections. Adding
    // 60 biases gives 1826 samples.
    ASSERT_GT(values.size(), 1700u);
    double sum = 0, squares = 0;
    for (double v : values) {
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(values.size());
    // One standard error of the mean is 1 / sqrt(1826), about 0.023.
    EXPECT_NEAR(sum / n, 0.0, 0.12);          // five standard errors
    // For a standard normal, v squared has variance 2, so one standard error is sqrt(2 / 1826),
    // about 0.033.
    EXPECT_NEAR(squares / n, 1.0, 0.2);       // five standard errors
    std::vector<int> codes(4, 0);
    // at() throws if a code falls outside 0..3.
    for (int code : a.activations) codes.at(static_cast<std::size_t>(code)) += 1;
    for (int count : codes) EXPECT_GT(count, 3);  // 60 codes, 15 expected per code
}

TEST(Network, ResetKeepsCountsAndModeAndClearsEverything) {
    Network network(2, 1, true);
    network.reset(6);
    Random random(3);
    network.randomize(random);
    // Shrinking from 6 to 4 nodes keeps the counts and mode but drops every randomized connection
    // and bias.
    network.reset(4);
    EXPECT_EQ(network.node_count, 4);
    EXPECT_EQ(network.inputs, 2);
    EXPECT_EQ(network.outputs, 1);
    EXPECT_TRUE(network.recurrent);
    EXPECT_EQ(network.connection_count(), 0);
    EXPECT_TRUE(network.keys.empty());
    EXPECT_TRUE(network.weights.empty());
    EXPECT_EQ(network.biases, std::vector<double>(4, 0.0));
}

// A copy holds the same tables and shares none of them with the original.
TEST(Network, CopyIsTheTablesAndNothingElse) {
    Network network(2, 1, false);
    network.reset(4);
    Random random(4);
    network.randomize(random);
    Network copy = network;
    Network assigned;
    assigned = network;
    for (const Network* other : {&copy, &assigned}) EXPECT_TRUE(*other == network);
    // Three separate edits go to the copy: a changed weight, a changed bias and a removed pair.
    copy.set_connection(0, 2, copy.weight(0, 2) + 1.0);
    copy.biases[3] = 9.0;
    copy.clear_connection(1, 3);
    EXPECT_FALSE(copy == network);
    EXPECT_TRUE(assigned == network);
    // 1 -> 3 is an allowed pair, so randomize created it, and it remains in the original after the
    // copy dropped it.
    EXPECT_TRUE(network.has_connection(1, 3));
    // The counts, the mode and the tables' handles: no engine, node state or scratch rides along.
    EXPECT_LE(sizeof(Network), 4 * sizeof(std::int32_t) + 4 * sizeof(std::vector<double>));
}

TEST(Network, InsertAndEraseShiftRowsAndColumns) {
    Network network = hand_network(1, 1, 3, false);
    link(network, 0, 1, 0.5);
    link(network, 1, 2, 0.75);
    // Inserting at index 1 shifts old nodes 1 and 2 to 2 and 3, with their rows and columns. So 0
    // -> 1 becomes 0 -> 2 and 1 -> 2 becomes 2 -> 3, weights unchanged, and the new node gets no
    // connections.
    network.insert_node(1, 2.0, activation::linear);
    EXPECT_EQ(network.node_count, 4);
    EXPECT_EQ(network.biases[1], 2.0);
    EXPECT_EQ(network.activations[1], activation::linear);
    EXPECT_TRUE(network.has_connection(0, 2));
    EXPECT_EQ(network.weight(0, 2), 0.5);
    EXPECT_TRUE(network.has_connection(2, 3));
    EXPECT_EQ(network.weight(2, 3), 0.75);
    EXPECT_EQ(network.connection_count(), 2);
    // Erasing the inserted node shifts everything back, so the network equals the hand-built
    // original.
    network.erase_node(1);
    Network expected = hand_network(1, 1, 3, false);
    link(expected, 0, 1, 0.5);
    link(expected, 1, 2, 0.75);
    EXPECT_TRUE(network == expected);
}

TEST(Network, ValidityRules) {
    Network network = hand_network(1, 1, 3, true);
    link(network, 0, 1, 1.0);
    link(network, 1, 2, 1.0);
    // Here hidden node 1 is fed by the input and feeds output 2.
    EXPECT_TRUE(is_valid(network));
    network.clear_connection(1, 2);
    link(network, 1, 1, 1.0);  // a self connection does not count as feeding
    EXPECT_FALSE(is_valid(network));
}

TEST(Network, NetworksTooLargeForMemoryThrowBadAlloc) {
    Network network(1, 1, false);
    // Two billion nodes are refused, and the failed reset leaves node_count at its old value of 2.
    EXPECT_THROW(network.reset(2000000000), std::bad_alloc);
    EXPECT_EQ(network.node_count, 2);  // unchanged
    // check_network_size refuses a negative node count, a negative second count and a node count
    // above INT32_MAX.
    EXPECT_THROW(check_network_size(-1, 0), std::bad_alloc);
    EXPECT_THROW(check_network_size(10, -1), std::bad_alloc);
    EXPECT_THROW(check_network_size(std::int64_t{INT32_MAX} + 1, 0), std::bad_alloc);
    // Fully connecting a million nodes would need about 8 TB: refused before any connection is made.
    Network wide(1, 1, false);
    // Resetting to a million nodes with no connections succeeds; only connecting them all fails.
    wide.reset(1000000);
    Random random(1);
    EXPECT_THROW(wide.randomize(random), std::bad_alloc);
    EXPECT_EQ(wide.connection_count(), 0);
}
