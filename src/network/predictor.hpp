// A network held for prediction: the network, its compiled form and the node state that
// predicting on single samples and series continues from call to call.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "network/compiled.hpp"
#include "network/network.hpp"

namespace corvane {

// Whoever evaluates one network many times (a Model between runs, a Genome handed to a fitness
// function) keeps it here. The three parts change only together, through assign(): the compiled
// form is never older than the network, and the state always holds one value per node.
class Predictor {
public:
    // The empty network (no nodes, no state), compiled as any other.
    Predictor() : Predictor(Network()) {}
    explicit Predictor(Network network) { assign(std::move(network)); }

    const Network& network() const noexcept { return network_; }
    const CompiledNetwork& compiled() const noexcept { return compiled_; }
    // The node values of the last sample evaluated (what a recurrent pass continues from).
    std::vector<double>& state() noexcept { return state_; }
    const std::vector<double>& state() const noexcept { return state_; }

    // Holds `network` from now on, compiled, with a cleared state. Everything that may fail
    // (the compiled form, the state) is built first: on failure nothing has changed.
    void assign(Network network);
    // The same with the given state; one that has not one value per node is replaced by zeros.
    void assign(Network network, std::vector<double> state);
    // A copy of the network, compiled form and state of `other`.
    void assign(const Predictor& other);
    // The mode changed, the state kept.
    void set_recurrent(bool recurrent);
    // Every node value := 0.
    void clear_state() noexcept;

private:
    Network network_;
    CompiledNetwork compiled_;
    std::vector<double> state_;
};

// A Predictor sits inside Python objects whose parts are replaced by moving complete values in.
static_assert(std::is_nothrow_move_assignable_v<CompiledNetwork> && std::is_nothrow_move_assignable_v<Predictor>);

}  // namespace corvane
