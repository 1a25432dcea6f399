/*
 * Keeps a network, its compiled form and its state in step by building each new part into locals
 * before moving all three into the members.
 */
#include "network/predictor.hpp"

#include <algorithm>

namespace corvane {

void Predictor::assign(Network network) {
    // max(..., 0) maps a negative node_count to an empty state.
    std::vector<double> state(static_cast<std::size_t>(std::max(network.node_count, 0)), 0.0);
    assign(std::move(network), std::move(state));
}

void Predictor::assign(Network network, std::vector<double> state) {
    if (state.size() != static_cast<std::size_t>(std::max(network.node_count, 0)))
        state.assign(static_cast<std::size_t>(std::max(network.node_count, 0)), 0.0);
    CompiledNetwork compiled(network);
    // Nothing below can fail: the three parts change together.
    network_ = std::move(network);
    compiled_ = std::move(compiled);
    state_ = std::move(state);
}

void Predictor::assign(const Predictor& other) {
    if (this == &other) return;
    Network network = other.network_;
    // Copies are made first, so a copy that throws leaves this predictor unchanged.
    CompiledNetwork compiled = other.compiled_;
    std::vector<double> state = other.state_;
    network_ = std::move(network);
    compiled_ = std::move(compiled);
    state_ = std::move(state);
}

void Predictor::set_recurrent(bool recurrent) {
    if (network_.recurrent == recurrent) return;
    Network changed = network_;
    changed.recurrent = recurrent;
    // The node count is unchanged, so state_ passes the size check and is kept, while assign
    // recompiles the altered network.
    assign(std::move(changed), state_);
}

void Predictor::clear_state() noexcept { std::fill(state_.begin(), state_.end(), 0.0); }

}  // namespace corvane
