// The network: a free-form graph of nodes, inputs first and outputs last, with a bias and an
// activation per node and weighted directed connections held as one list sorted by (source,
// target): memory and every operation cost O(nodes + connections), never a pass over all pairs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "network/activation.hpp"
#include "random/random.hpp"

namespace corvane {

// Whether a network may have these counts: at least one input and one output, and room for both
// among its nodes (in 64 bits, so that large counts cannot wrap around).
constexpr bool counts_fit(std::int64_t inputs, std::int64_t outputs, std::int64_t node_count) {
    return inputs >= 1 && outputs >= 1 && node_count >= inputs + outputs;
}

// ---- Which pairs of nodes a connection joins: the one statement of the rule.
//
// Allowed pairs, the ones a connection may be made for: from any node but an output to any node
// but an input, and in feed-forward mode only forward (s < t). Row by row: sources
// 0 .. allowed_source_end - 1, and for source s the targets first_allowed_target(s) .. n - 1.
constexpr std::int32_t allowed_source_end(std::int32_t node_count, std::int32_t outputs) {
    return node_count - outputs;
}
constexpr std::int32_t first_allowed_target(std::int32_t s, std::int32_t inputs, bool recurrent) {
    return recurrent ? inputs : std::max(inputs, s + 1);
}
constexpr bool allowed_pair(std::int32_t s, std::int32_t t, std::int32_t node_count, std::int32_t inputs,
                            std::int32_t outputs, bool recurrent) {
    return s < allowed_source_end(node_count, outputs) && t >= first_allowed_target(s, inputs, recurrent);
}

// Calls visit(s, t) for every allowed pair of t < node_count, in source-then-target order.
template <class Visit>
void for_each_allowed_pair(std::int32_t node_count, std::int32_t inputs, std::int32_t outputs, bool recurrent,
                           Visit visit) {
    for (std::int32_t s = 0; s < allowed_source_end(node_count, outputs); ++s)
        for (std::int32_t t = first_allowed_target(s, inputs, recurrent); t < node_count; ++t) visit(s, t);
}

// Kept pairs, the ones a model file stores and a pass may read: every pair in recurrent mode,
// the forward ones (s < t) otherwise. A connection outside them (a backward one left from
// recurrent mode) takes no part in the network. Row s holds the targets first_kept_target(s) .. n - 1.
constexpr std::int32_t first_kept_target(std::int32_t s, bool recurrent) { return recurrent ? 0 : s + 1; }

// Calls visit(s, t) for every kept pair of nodes below node_count, in source-then-target order.
template <class Visit>
void for_each_kept_pair(std::int32_t node_count, bool recurrent, Visit visit) {
    for (std::int32_t s = 0; s < node_count; ++s)
        for (std::int32_t t = first_kept_target(s, recurrent); t < node_count; ++t) visit(s, t);
}

// The number of allowed pairs of a network with these counts and mode: the connections of a fully
// connected one (64 bits: it grows with the square of the nodes).
std::int64_t allowed_pair_count(std::int32_t node_count, std::int32_t inputs, std::int32_t outputs, bool recurrent);

// The bytes a network of these many nodes and connections holds (a double, as it may exceed
// any integer type for absurd counts).
double network_memory(std::int64_t node_count, std::int64_t connection_count);

// Throws std::bad_alloc when a network of these many nodes and connections could not be held in
// this machine's memory (checked up front: with overcommit a plain allocation may not fail
// cleanly).
void check_network_size(std::int64_t node_count, std::int64_t connection_count);

struct Network {
    std::int32_t node_count = 0;
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
    bool recurrent = false;
    std::vector<double> biases;
    std::vector<std::int32_t> activations;
    // The connections in ascending (source, target) order, no pair twice: keys[c] packs the
    // source and target of connection c (see key), weights[c] is its weight.
    std::vector<std::uint64_t> keys;
    std::vector<double> weights;

    // An empty network: no nodes, every vector empty (what a zero-filled object must hold).
    Network() = default;
    // inputs + outputs nodes, no connections, all zero.
    Network(std::int32_t inputs, std::int32_t outputs, bool recurrent);

    // Copying a network copies its vectors and nothing else.
    Network(const Network&) = default;
    Network(Network&&) = default;
    Network& operator=(const Network&) = default;
    Network& operator=(Network&&) = default;

    // node_count := n, every node value zero and no connections; inputs, outputs and recurrent
    // stay as they are.
    void reset(std::int32_t node_count);
    // Random bias and activation for every node, every allowed connection with a standard
    // normal weight, all drawn from `random`.
    void randomize(Random& random);
    // The sort key of s -> t: the source in the high half, the target in the low half.
    static constexpr std::uint64_t key(std::int32_t s, std::int32_t t) {
        return (std::uint64_t{static_cast<std::uint32_t>(s)} << 32) | static_cast<std::uint32_t>(t);
    }
    std::int32_t source(std::size_t c) const { return static_cast<std::int32_t>(keys[c] >> 32); }
    std::int32_t target(std::size_t c) const { return static_cast<std::int32_t>(keys[c] & 0xffffffffu); }
    // The index of the first connection whose key is not below key(s, t): where s -> t is or
    // would go. row_begin(s) = lower_bound(s, 0) starts the row of source s; row_begin(s + 1) ends it.
    std::size_t lower_bound(std::int32_t s, std::int32_t t) const {
        return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key(s, t)) - keys.begin());
    }
    std::size_t row_begin(std::int32_t s) const { return lower_bound(s, 0); }
    // The index of s -> t, or connection_count() when there is none.
    std::size_t find(std::int32_t s, std::int32_t t) const {
        const std::size_t c = lower_bound(s, t);
        return c < keys.size() && keys[c] == key(s, t) ? c : keys.size();
    }
    bool has_connection(std::int32_t s, std::int32_t t) const { return find(s, t) != keys.size(); }
    // Adds s -> t with weight w, or gives the existing one weight w.
    void set_connection(std::int32_t s, std::int32_t t, double w);
    // Adds s -> t with weight 0 when it is missing; an existing one keeps its weight.
    void set_connection(std::int32_t s, std::int32_t t);
    // Removes s -> t when it exists.
    void clear_connection(std::int32_t s, std::int32_t t);
    // Adds s -> t with weight w after every connection there is: key(s, t) must be above the last
    // key (what a walk in ascending order builds; checked, precondition_error otherwise).
    void append_connection(std::int32_t s, std::int32_t t, double w);
    // The weight of s -> t, 0 when there is no such connection.
    double weight(std::int32_t s, std::int32_t t) const {
        const std::size_t c = find(s, t);
        return c < keys.size() ? weights[c] : 0.0;
    }
    // Whether s -> t is one of the connections the mode allows.
    bool allowed(std::int32_t s, std::int32_t t) const {
        return allowed_pair(s, t, node_count, inputs, outputs, recurrent);
    }
    // Whether s -> t is among the pairs a model file keeps.
    bool kept(std::int32_t s, std::int32_t t) const { return t >= first_kept_target(s, recurrent); }
    std::int64_t connection_count() const { return static_cast<std::int64_t>(keys.size()); }

    // Inserts a node at index g with the given bias and code and no connections; every node at
    // g or above moves up by one, its connections with it (one pass; the order stays sorted).
    void insert_node(std::int32_t g, double bias, std::int32_t activation);
    // Removes node r with its connections; every node above it moves down by one, its
    // connections with it (one pass; the order stays sorted).
    void erase_node(std::int32_t r);

    // Equal structure and values: counts, mode, biases, codes, connections and weights.
    bool operator==(const Network& other) const;
};

// A network is replaced by building the new one completely and moving it in: the move must not
// be able to fail, or an object could be left with the counts of one network and the vectors of
// another.
static_assert(std::is_nothrow_move_assignable_v<Network> && std::is_nothrow_move_constructible_v<Network>);

// Every input and hidden node feeds a non-input node other than itself, and every hidden and
// output node is fed by a node other than itself. An empty network is valid.
bool is_valid(const Network& network);

}  // namespace corvane
