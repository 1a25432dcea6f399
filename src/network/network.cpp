#include "network/network.hpp"

#include <cmath>
#include <new>
#include <string>
#include <unistd.h>

#include "base/errors.hpp"
#include "random/random.hpp"

namespace corvane {

std::int64_t allowed_pair_count(std::int32_t n, std::int32_t inputs, std::int32_t outputs, bool recurrent) {
    std::int64_t count = 0;
    for (std::int32_t s = 0; s < allowed_source_end(n, outputs); ++s)
        count += std::max(0, n - first_allowed_target(s, inputs, recurrent));
    return count;
}

double network_memory(std::int64_t nodes, std::int64_t connections) {
    // Per node a bias (a double) and a code in the network, and the state value and compiled
    // entries a model or genome holds beside it: 28 bytes together, counted high; a key and a
    // weight per connection.
    return static_cast<double>(nodes) * 28.0 + static_cast<double>(connections) * 16.0;
}

void check_network_size(std::int64_t nodes, std::int64_t connections) {
    if (nodes < 0 || connections < 0 || nodes > INT32_MAX) throw std::bad_alloc();
    // Asked once: the size of physical memory does not change while the process runs.
    static const double memory = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        return (pages > 0 && page_size > 0) ? static_cast<double>(pages) * page_size : 0x1p40;
    }();
    if (network_memory(nodes, connections) > memory) throw std::bad_alloc();
}

Network::Network(std::int32_t inputs_, std::int32_t outputs_, bool recurrent_)
    : inputs{inputs_}, outputs{outputs_}, recurrent{recurrent_} {
    reset(inputs_ + outputs_);
}

void Network::reset(std::int32_t n) {
    check_network_size(n, 0);
    node_count = n;
    const std::size_t count = static_cast<std::size_t>(n);
    biases.assign(count, 0.0);
    activations.assign(count, 0);
    keys.clear();
    weights.clear();
}

// Random::activation draws one of four codes with equal chances.
static_assert(activation_count == 4);

void Network::randomize(Random& random) {
    // Room for every allowed pair is checked and taken before anything changes.
    const std::int64_t pairs = allowed_pair_count(node_count, inputs, outputs, recurrent);
    check_network_size(node_count, pairs + connection_count());
    // The allowed pairs come in ascending order: into an empty list they are appended.
    const bool append = keys.empty();
    if (append) {
        keys.reserve(static_cast<std::size_t>(pairs));
        weights.reserve(static_cast<std::size_t>(pairs));
    }
    for (std::int32_t i = 0; i < node_count; ++i) {
        biases[i] = random.standard_normal();
        activations[i] = random.activation();
    }
    for_each_allowed_pair(node_count, inputs, outputs, recurrent, [&](std::int32_t s, std::int32_t t) {
        const double w = random.standard_normal();
        if (append) {
            keys.push_back(key(s, t));
            weights.push_back(w);
        } else {
            set_connection(s, t, w);
        }
    });
}

void Network::set_connection(std::int32_t s, std::int32_t t, double w) {
    const std::size_t c = lower_bound(s, t);
    if (c < keys.size() && keys[c] == key(s, t)) {
        weights[c] = w;
        return;
    }
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(c), key(s, t));
    weights.insert(weights.begin() + static_cast<std::ptrdiff_t>(c), w);
}

void Network::set_connection(std::int32_t s, std::int32_t t) {
    if (!has_connection(s, t)) set_connection(s, t, 0.0);
}

void Network::clear_connection(std::int32_t s, std::int32_t t) {
    const std::size_t c = find(s, t);
    if (c == keys.size()) return;
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(c));
    weights.erase(weights.begin() + static_cast<std::ptrdiff_t>(c));
}

void Network::append_connection(std::int32_t s, std::int32_t t, double w) {
    if (!keys.empty() && keys.back() >= key(s, t))
        throw precondition_error("append_connection needs connections in ascending (source, target) order");
    keys.push_back(key(s, t));
    weights.push_back(w);
}

void Network::insert_node(std::int32_t g, double bias, std::int32_t activation) {
    check_network_size(static_cast<std::int64_t>(node_count) + 1, connection_count());
    biases.reserve(biases.size() + 1);
    activations.reserve(activations.size() + 1);
    // From here on nothing allocates: the network is never left half changed.
    biases.insert(biases.begin() + g, bias);
    activations.insert(activations.begin() + g, activation);
    // Moving every index at g or above up by one keeps the order of the keys.
    for (std::uint64_t& k : keys) {
        std::int32_t s = static_cast<std::int32_t>(k >> 32), t = static_cast<std::int32_t>(k & 0xffffffffu);
        if (s >= g) ++s;
        if (t >= g) ++t;
        k = key(s, t);
    }
    node_count += 1;
}

void Network::erase_node(std::int32_t r) {
    biases.erase(biases.begin() + r);
    activations.erase(activations.begin() + r);
    // The connections of r go; the others move down past it, in the same order.
    std::size_t kept = 0;
    for (std::size_t c = 0; c < keys.size(); ++c) {
        std::int32_t s = source(c), t = target(c);
        if (s == r || t == r) continue;
        if (s > r) --s;
        if (t > r) --t;
        keys[kept] = key(s, t);
        weights[kept] = weights[c];
        ++kept;
    }
    keys.resize(kept);
    weights.resize(kept);
    node_count -= 1;
}

bool Network::operator==(const Network& other) const {
    return node_count == other.node_count && inputs == other.inputs && outputs == other.outputs &&
           recurrent == other.recurrent && biases == other.biases && activations == other.activations &&
           keys == other.keys && weights == other.weights;
}

bool is_valid(const Network& network) {
    const std::int32_t n = network.node_count;
    const std::int32_t I = network.inputs;
    const std::int32_t O = network.outputs;
    if (n <= 0) return true;
    // Per node: whether it feeds a non-input node other than itself, and whether a node other
    // than itself feeds it. Small networks (evolution checks every child) keep the marks on the
    // stack.
    constexpr std::int32_t on_stack = 128;
    char small[2 * on_stack] = {};
    std::vector<char> large;
    if (n > on_stack) large.assign(2 * static_cast<std::size_t>(n), 0);
    char* const feeds = n > on_stack ? large.data() : small;
    char* const fed = feeds + n;
    for (std::size_t c = 0; c < network.keys.size(); ++c) {
        const std::int32_t s = network.source(c), t = network.target(c);
        if (s == t) continue;
        if (t >= I) feeds[s] = 1;
        fed[t] = 1;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (i < n - O && !feeds[i]) return false;
        if (i >= I && !fed[i]) return false;
    }
    return true;
}

}  // namespace corvane
