// The sorted connection list against plain references: a dense table of optional weights for
// the storage operations, and the row-major scans over every pair (what the operators did over
// n x n tables) for the choices mutation makes. Random networks of both modes, with any pairs
// (backward, self, into inputs, from outputs) where the storage must take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "network/network.hpp"
#include "random/random.hpp"
#include "variation/mutation.hpp"
#include "variation_helpers.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

using Pair = std::pair<std::int32_t, std::int32_t>;
using Table = std::vector<std::vector<std::optional<double>>>;

// The dense reference: table[s][t] holds the weight of s -> t when it exists.
Table table_of(const Network& net) {
    Table table(static_cast<std::size_t>(net.node_count), std::vector<std::optional<double>>(net.node_count));
    for (std::int32_t s = 0; s < net.node_count; ++s)
        for (std::int32_t t = 0; t < net.node_count; ++t)
            if (net.has_connection(s, t)) table[s][t] = net.weight(s, t);
    return table;
}

::testing::AssertionResult matches(const Network& net, const Table& table) {
    if (!well_formed(net)) return ::testing::AssertionFailure() << "the connection list is not well formed";
    if (static_cast<std::size_t>(net.node_count) != table.size())
        return ::testing::AssertionFailure() << net.node_count << " nodes, " << table.size() << " expected";
    std::int64_t count = 0;
    for (std::int32_t s = 0; s < net.node_count; ++s) {
        for (std::int32_t t = 0; t < net.node_count; ++t) {
            const auto& expected = table[s][t];
            count += expected.has_value();
            if (net.has_connection(s, t) != expected.has_value() || (expected && net.weight(s, t) != *expected))
                return ::testing::AssertionFailure() << "differs at " << s << " -> " << t;
        }
    }
    if (net.connection_count() != count) return ::testing::AssertionFailure() << "connection count";
    return ::testing::AssertionSuccess();
}

// A random network with about `density` of all n x n pairs connected, any pair allowed or not.
Network scattered_network(std::int32_t inputs, std::int32_t outputs, std::int32_t n, bool recurrent, double density,
                          std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Network net(inputs, outputs, recurrent);
    net.reset(n);
    for (std::int32_t i = 0; i < n; ++i) net.biases[i] = unit(engine);
    // Set in a shuffled order, so that insertion in the middle of the list is exercised.
    std::vector<Pair> pairs;
    for (std::int32_t s = 0; s < n; ++s)
        for (std::int32_t t = 0; t < n; ++t)
            if (unit(engine) < density) pairs.emplace_back(s, t);
    std::shuffle(pairs.begin(), pairs.end(), engine);
    for (const auto& [s, t] : pairs) net.set_connection(s, t, unit(engine) - 0.5);
    return net;
}

// A network with the allowed pairs of its mode connected with about `density`, as evolution
// leaves them.
Network allowed_network(std::int32_t inputs, std::int32_t outputs, std::int32_t n, bool recurrent, double density,
                        std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Network net(inputs, outputs, recurrent);
    net.reset(n);
    for (std::int32_t s = 0; s < n; ++s)
        for (std::int32_t t = 0; t < n; ++t)
            if (net.allowed(s, t) && unit(engine) < density) net.append_connection(s, t, unit(engine) * 2.0 - 1.0);
    return net;
}

class SparseStorage : public ::testing::TestWithParam<bool> {};

}  // namespace

// Random edits, each followed by a comparison with the dense reference that received the same edit.
TEST_P(SparseStorage, EditsMatchADenseTable) {
    const bool recurrent = GetParam();
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Network net = scattered_network(2, 2, 7, recurrent, 0.3, seed);
        Table table = table_of(net);
        ASSERT_TRUE(matches(net, table));
        std::mt19937_64 engine(seed * 31);
        for (int step = 0; step < 60; ++step) {
            const auto n = static_cast<std::int32_t>(table.size());
            const auto node = [&](std::int32_t count) {
                return static_cast<std::int32_t>(engine() % static_cast<std::uint64_t>(count));
            };
            const std::int32_t s = node(n), t = node(n);
            const double w = static_cast<double>(engine() % 1000) / 8.0 - 60.0;
            std::string what;
            switch (engine() % 6) {
                case 0:
                    net.set_connection(s, t, w);
                    table[s][t] = w;
                    what = "set " + std::to_string(s) + " -> " + std::to_string(t);
                    break;
                case 1:
                    net.set_connection(s, t);  // an existing one keeps its weight
                    if (!table[s][t]) table[s][t] = 0.0;
                    what = "set without weight";
                    break;
                case 2:
                    net.clear_connection(s, t);
                    table[s][t].reset();
                    what = "clear";
                    break;
                case 3: {
                    const std::int32_t g = node(n + 1);  // at the end too
                    net.insert_node(g, w, 2);
                    for (auto& row : table) row.insert(row.begin() + g, std::nullopt);
                    table.insert(table.begin() + g, std::vector<std::optional<double>>(n + 1));
                    ASSERT_EQ(net.biases[g], w);
                    ASSERT_EQ(net.activations[g], 2);
                    what = "insert node " + std::to_string(g);
                    break;
                }
                case 4:
                    if (n <= 4) continue;
                    net.erase_node(s);
                    table.erase(table.begin() + s);
                    for (auto& row : table) row.erase(row.begin() + s);
                    what = "erase node " + std::to_string(s);
                    break;
                default: {
                    const Network copy = net;
                    ASSERT_TRUE(copy == net);
                    ASSERT_TRUE(matches(copy, table));
                    what = "copy";
                }
            }
            ASSERT_TRUE(matches(net, table)) << "seed " << seed << ", step " << step << ": " << what;
        }
    }
}

// The index-th absent allowed pair is the index-th of a row-major scan over every pair, for every
// index, on networks from empty to full, and there are as many as the scan finds.
TEST_P(SparseStorage, AbsentPairOfEveryIndexIsTheRowMajorOne) {
    const bool recurrent = GetParam();
    int networks = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        for (double density : {0.0, 0.2, 0.6, 0.95, 1.0}) {
            const auto inputs = static_cast<std::int32_t>(1 + seed % 3), outputs = static_cast<std::int32_t>(1 + seed % 2);
            const std::int32_t n = inputs + outputs + static_cast<std::int32_t>(seed % 5);
            // Stray connections outside the allowed pairs must not be counted as filling any.
            Network net = seed % 2 ? scattered_network(inputs, outputs, n, recurrent, density, seed)
                                   : allowed_network(inputs, outputs, n, recurrent, density, seed);
            std::vector<Pair> scan;
            for (std::int32_t s = 0; s < n; ++s)
                for (std::int32_t t = 0; t < n; ++t)
                    if (net.allowed(s, t) && !net.has_connection(s, t)) scan.emplace_back(s, t);
            ASSERT_EQ(absent_allowed_pair_count(net), static_cast<std::int64_t>(scan.size()));
            for (std::size_t k = 0; k < scan.size(); ++k)
                ASSERT_EQ(absent_allowed_pair(net, static_cast<std::int64_t>(k)), scan[k])
                    << "seed " << seed << ", density " << density << ", index " << k;
            EXPECT_EQ(absent_allowed_pair(net, static_cast<std::int64_t>(scan.size())), Pair(-1, -1));
            ++networks;
        }
    }
    EXPECT_EQ(networks, 60);
}

namespace {

// The operators as they were written over dense tables: a row-major scan over every pair, with
// the list's own accessors, drawing exactly what the operator draws.
Pair scan_pick(const Network& net, Random& random, bool (*wanted)(const Network&, std::int32_t, std::int32_t)) {
    std::vector<Pair> found;
    for (std::int32_t s = 0; s < net.node_count; ++s)
        for (std::int32_t t = 0; t < net.node_count; ++t)
            if (wanted(net, s, t)) found.emplace_back(s, t);
    if (found.empty()) return {-1, -1};
    return found[random.below(found.size())];
}

Network reference_add_connection(Network net, Random& random) {
    const auto [s, t] = scan_pick(net, random, [](const Network& n, std::int32_t s, std::int32_t t) {
        return n.allowed(s, t) && !n.has_connection(s, t);
    });
    if (s >= 0) net.set_connection(s, t, random.standard_normal());
    return net;
}

Network reference_remove_connection(Network net, Random& random) {
    std::vector<std::int32_t> out(net.node_count), in(net.node_count);
    for (std::int32_t s = 0; s < net.node_count; ++s)
        for (std::int32_t t = 0; t < net.node_count; ++t)
            if (s != t && net.has_connection(s, t)) ++out[s], ++in[t];
    std::vector<Pair> found;
    for (std::int32_t s = 0; s < net.node_count; ++s)
        for (std::int32_t t = 0; t < net.node_count; ++t)
            if (net.has_connection(s, t) && out[s] >= 2 && in[t] >= 2) found.emplace_back(s, t);
    if (!found.empty()) {
        const auto [s, t] = found[random.below(found.size())];
        net.clear_connection(s, t);
    }
    return net;
}

Network reference_remove_node(Network net, Random& random) {
    const std::int32_t hidden = net.node_count - net.inputs - net.outputs;
    if (hidden <= 0) return net;
    const Network before = net;
    const std::int32_t r = net.inputs + random.index(hidden);
    std::vector<std::int32_t> sources, targets;
    for (std::int32_t i = 0; i < net.node_count; ++i) {
        if (i != r && net.has_connection(i, r)) sources.push_back(i > r ? i - 1 : i);
        if (i != r && i >= net.inputs && net.has_connection(r, i)) targets.push_back(i > r ? i - 1 : i);
    }
    net.erase_node(r);
    for (std::int32_t s : sources)
        for (std::int32_t t : targets) net.set_connection(s, t, random.standard_normal());
    return is_valid(net) ? net : before;
}

}  // namespace

// add_connection, remove_connection and remove_node make the choices (and the draws) of a
// row-major scan over every pair, on many random valid networks.
TEST_P(SparseStorage, OperatorsChooseAsARowMajorScan) {
    const bool recurrent = GetParam();
    int removals_taken_back = 0, nodes_removed = 0;
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        const auto inputs = static_cast<std::int32_t>(1 + seed % 3), outputs = static_cast<std::int32_t>(1 + seed % 2);
        const std::int32_t n = inputs + outputs + static_cast<std::int32_t>(seed % 6);
        Network net = allowed_network(inputs, outputs, n, recurrent, 0.3 + 0.05 * static_cast<double>(seed % 13), seed);
        if (!is_valid(net)) continue;
        {
            Random random(seed), replay(seed);
            Network changed = net;
            add_connection(changed, random);
            EXPECT_EQ(changed, reference_add_connection(net, replay)) << "seed " << seed;
            EXPECT_EQ(random, replay);
        }
        {
            Random random(seed), replay(seed);
            Network changed = net;
            remove_connection(changed, random);
            EXPECT_EQ(changed, reference_remove_connection(net, replay)) << "seed " << seed;
            EXPECT_EQ(random, replay);
        }
        {
            Random random(seed), replay(seed);
            Network changed = net;
            remove_node(changed, random);
            const Network expected = reference_remove_node(net, replay);
            EXPECT_EQ(changed, expected) << "seed " << seed;
            EXPECT_TRUE(well_formed(changed));
            EXPECT_EQ(random, replay);
            removals_taken_back += changed == net && n > inputs + outputs;
            nodes_removed += changed.node_count < net.node_count;
        }
    }
    EXPECT_GT(nodes_removed, 20);
    if (recurrent) {
        EXPECT_GT(removals_taken_back, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SparseStorage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Recurrent" : "FeedForward"; });

TEST(SparseStorage, AppendRefusesKeysOutOfOrder) {
    Network net(2, 1, false);
    net.append_connection(0, 2, 1.0);
    net.append_connection(1, 2, 2.0);
    EXPECT_THROW(net.append_connection(1, 2, 3.0), precondition_error);
    EXPECT_THROW(net.append_connection(0, 2, 3.0), precondition_error);
    EXPECT_EQ(net.weights, (std::vector<double>{1.0, 2.0}));
}
