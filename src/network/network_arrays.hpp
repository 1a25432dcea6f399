// A network as flat lists: per node its bias and activation code, per connection its source,
// target and weight. This is the form the exports and imports written in Python (Keras, and
// the ones to come) read and build networks through.
#pragma once

#include <cstdint>
#include <vector>

#include "network/network.hpp"

namespace corvane {

struct NetworkArrays {
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
    bool recurrent = false;
    std::vector<double> biases;               // one per node
    std::vector<std::int32_t> activations;    // one per node
    std::vector<std::int32_t> sources;        // one per connection
    std::vector<std::int32_t> targets;        // one per connection
    std::vector<double> weights;              // one per connection
};

// The nodes and the connections a model file keeps (every set bit when recurrent, the forward
// ones otherwise), connections in source-then-target order. An uninitialised network gives its
// counts and empty lists.
NetworkArrays network_arrays(const Network& network);

// A network (state zero) with these nodes and connections. Throws value_error when the counts
// do not fit (as for a model file), when the per-node or per-connection lists differ in length,
// or when a connection names a node outside the network or a pair given before; memory_error
// (as std::bad_alloc) when the nodes and connections would not fit in memory. Any activation code is kept, as
// a model file keeps it.
Network network_from_arrays(const NetworkArrays& arrays);

}  // namespace corvane
