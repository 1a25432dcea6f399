/*
 * Checks the conversion between a Network and NetworkArrays, a flat form holding the counts, the
 * mode, one bias and code per node, and parallel source, target and weight lists. network_arrays
 * lists the connections the mode keeps in source-then-target order. network_from_arrays rebuilds
 * an equal network from any connection order, and raises value_error with a fixed message for bad
 * counts, mismatched list lengths, out-of-range nodes or a repeated pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "network/network_arrays.hpp"
#include "random/random.hpp"

using namespace corvane;

namespace {

// 2 inputs, hidden 2, output 3: 0 -> 2, 1 -> 2, 2 -> 3, 0 -> 3, and in recurrent mode 3 -> 2
// and 2 -> 2 as well.
Network small(bool recurrent) {
    Network network(2, 1, recurrent);
    network.reset(4);
    network.biases = {0.5, -0.5, 1.25, -2.0};
    network.activations = {0, 1, 2, 7};  // 7: unknown, kept as a file keeps it
    auto link = [&](std::int32_t s, std::int32_t t, double w) {
        network.set_connection(s, t, w);
    };
    link(2, 3, 0.25);
    link(0, 2, 1.5);
    link(1, 2, -1.0);
    link(0, 3, 3.0);
    if (recurrent) {
        // 3 -> 2 runs from the output back to the hidden node, and 2 -> 2 is a self pair. Both are
        // listed only while recurrent is true.
        link(3, 2, -0.75);
        link(2, 2, 0.125);
    }
    return network;
}

}  // namespace

TEST(NetworkArrays, ListsNodesAndConnectionsInSourceThenTargetOrder) {
    const NetworkArrays arrays = network_arrays(small(true));
    EXPECT_EQ(arrays.inputs, 2);
    EXPECT_EQ(arrays.outputs, 1);
    EXPECT_TRUE(arrays.recurrent);
    EXPECT_EQ(arrays.biases, (std::vector<double>{0.5, -0.5, 1.25, -2.0}));
    EXPECT_EQ(arrays.activations, (std::vector<std::int32_t>{0, 1, 2, 7}));
    // The links were made as 2->3, 0->2, 1->2, 0->3, 3->2, 2->2, but they are listed sorted by
    // source and then target, and the weights follow that order.
    EXPECT_EQ(arrays.sources, (std::vector<std::int32_t>{0, 0, 1, 2, 2, 3}));
    EXPECT_EQ(arrays.targets, (std::vector<std::int32_t>{2, 3, 2, 2, 3, 2}));
    EXPECT_EQ(arrays.weights, (std::vector<double>{1.5, 3.0, -1.0, 0.125, 0.25, -0.75}));
}

TEST(NetworkArrays, FeedForwardListsOnlyTheConnectionsAFileKeeps) {
    Network network = small(true);
    network.recurrent = false;  // the backward and self connections stay in the tables
    const NetworkArrays arrays = network_arrays(network);
    // Clearing the flag drops 2 -> 2 and 3 -> 2 from the listing, because feed-forward mode keeps
    // only pairs whose source is below the target.
    EXPECT_EQ(arrays.sources, (std::vector<std::int32_t>{0, 0, 1, 2}));
    EXPECT_EQ(arrays.targets, (std::vector<std::int32_t>{2, 3, 2, 3}));
}

TEST(NetworkArrays, RoundTripsNetworksExactly) {
    Random random(11);
    for (bool recurrent : {false, true}) {
        // Equality is exact under operator==, so every weight, bias and code must survive the
        // round trip unchanged.
        EXPECT_EQ(network_from_arrays(network_arrays(small(recurrent))), small(recurrent));
        Network network(3, 2, recurrent);
        network.reset(40);  // rows of two words
        network.randomize(random);
        EXPECT_EQ(network_from_arrays(network_arrays(network)), network);
    }
}

TEST(NetworkArrays, ConnectionsMayComeInAnyOrder) {
    NetworkArrays arrays = network_arrays(small(false));
    // Swapping the first and last entries of all three lists moves 0 -> 2 to the end and 2 -> 3 to
    // the front, yet the rebuilt network is equal.
    std::swap(arrays.sources.front(), arrays.sources.back());
    std::swap(arrays.targets.front(), arrays.targets.back());
    std::swap(arrays.weights.front(), arrays.weights.back());
    EXPECT_EQ(network_from_arrays(arrays), small(false));
}

struct BadArrays {
    const char* name;
    std::function<void(NetworkArrays&)> change;
    std::string message;
};

class RefusedArrays : public ::testing::TestWithParam<BadArrays> {};

TEST_P(RefusedArrays, RaiseValueErrorSayingWhatIsWrong) {
    NetworkArrays arrays = network_arrays(small(false));
    // Each case alters a valid feed-forward listing of 4 nodes and 4 connections in a single way.
    GetParam().change(arrays);
    try {
        network_from_arrays(arrays);
        FAIL() << "no error";
    } catch (const value_error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// Connection numbers are positions in the lists. target_beyond turns connection 1, 0 -> 3, into 0
// -> 4, and pair_twice appends entry 4, repeating connection 2, which is 1 -> 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArrays,
    ::testing::Values(
        BadArrays{"no_inputs", [](NetworkArrays& a) { a.inputs = 0; },
                  "A network of 4 nodes with 0 inputs and 1 outputs cannot be built."},
        BadArrays{"too_few_nodes", [](NetworkArrays& a) { a.outputs = 3; },
                  "A network of 4 nodes with 2 inputs and 3 outputs cannot be built."},
        BadArrays{"codes_short", [](NetworkArrays& a) { a.activations.pop_back(); },
                  "A network needs one activation code per bias: 4 biases and 3 codes were given."},
        BadArrays{"weights_short", [](NetworkArrays& a) { a.weights.pop_back(); },
                  "A network needs one source, target and weight per connection: 4 sources, 4 targets and 3 "
                  "weights were given."},
        BadArrays{"target_beyond", [](NetworkArrays& a) { a.targets[1] = 4; },
                  "Connection 1 joins node 0 to node 4, outside the nodes 0 .. 3."},
        BadArrays{"source_negative", [](NetworkArrays& a) { a.sources[3] = -1; },
                  "Connection 3 joins node -1 to node 3, outside the nodes 0 .. 3."},
        BadArrays{"pair_twice",
                  [](NetworkArrays& a) {
                      a.sources.push_back(1);
                      a.targets.push_back(2);
                      a.weights.push_back(9.0);
                  },
                  "Connection 4 joins node 1 to node 2, as an earlier connection does."}),
    [](const ::testing::TestParamInfo<BadArrays>& info) { return std::string(info.param.name); });
