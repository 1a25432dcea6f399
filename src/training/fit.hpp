// Gradient training of one network's weights and biases: the gradient of a batch, Adam steps,
// the loop over epochs of mini-batches (fit), and the learning of children in evolve.
//
// Nodes, connections and activations never change; every compiled connection's weight and
// every non-input bias is trained (a connection of weight 0 stays a connection). The gradient
// of a batch is formed in fixed chunks of samples (or series), each with its own sums, added in
// chunk order: a gradient, and so a whole fit, does not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "network/compiled.hpp"
#include "network/gradient.hpp"
#include "network/network.hpp"
#include "training/dataset.hpp"
#include "training/evolution.hpp"
#include "variation/population.hpp"

namespace corvane {

// The losses of a batch and the gradient of the first one's mean.
struct BatchGradient {
    std::vector<double> losses;   // the mean loss of each code over the batch
    std::vector<double> weights;  // one value per compiled connection
    std::vector<double> biases;   // one value per node (0 for the inputs)
};

// Computes batch gradients of compiled networks; holds the chunks' sums and the scratch of the
// passes, reused from call to call.
class GradientComputer {
public:
    // A batch is split into at most max_chunks chunks of whole blocks of lanes (samples, or
    // series for a recurrent network): as many blocks per chunk as that takes. The split
    // depends on the batch's size alone.
    static constexpr std::int64_t max_chunks = 64;

    // The losses of `codes` over X against Y (as dataset_losses defines them, codes[0] the one
    // differentiated) and the gradient of codes[0]'s mean, computed for the chunks of the batch
    // with `each` (which may run them on any threads). X and Y must fit the network
    // (check_dataset_shapes) and hold at least one series; a recurrent network starts every
    // series from zero node values. Throws value_error for an unknown loss code.
    const BatchGradient& compute(const CompiledNetwork& net, const DataView& X, const DataView& Y,
                                 const std::vector<std::int32_t>& codes, const ParallelFor& each = run_in_order);

    // The series of each chunk of a batch of `series` series, and the number of chunks: the
    // most threads that can share its work.
    static std::int64_t chunk_length(std::int64_t series) {
        const std::int64_t blocks = (series + block_detail::max_width - 1) / block_detail::max_width;
        const std::int64_t chunks = std::clamp<std::int64_t>(blocks, 1, max_chunks);
        return (blocks + chunks - 1) / chunks * block_detail::max_width;
    }
    static std::size_t chunk_count(std::int64_t series) {
        return static_cast<std::size_t>((series + chunk_length(series) - 1) / chunk_length(series));
    }

private:
    // The sums of one chunk: losses, then biases, then weights.
    void compute_chunk(const CompiledNetwork& net, const DataView& X, const DataView& Y,
                       const std::vector<std::int32_t>& codes, std::int64_t lo, std::int64_t hi, double scale,
                       double* sums);
    std::unique_ptr<ReversePass> take_pass();
    void give_back(std::unique_ptr<ReversePass> pass);

    BatchGradient result_;
    std::vector<std::vector<double>> chunk_sums_;
    std::mutex passes_mutex_;
    std::vector<std::unique_ptr<ReversePass>> passes_;  // scratch not in use by a chunk
};

// The learning rate is fit's default, chosen by measurement: on standardised data it brings a
// linear network to the least-squares fit in 300 epochs of batches of 32, where 0.001 (the
// usual default) is still far from it and 0.03 jitters around it.
struct AdamSettings {
    double learning_rate = 0.01;
    double beta_1 = 0.9;
    double beta_2 = 0.999;
    double epsilon = 1e-8;
    // Weight decay: the loss lowered is the compiled loss + l2 * (sum of the squared connection
    // weights), so every weight's gradient gains 2 * l2 * weight. Biases are not penalised; the
    // losses reported stay the compiled loss alone.
    double l2 = 0.0;
};

// Throws value_error unless the learning rate is finite and above 0, the betas in [0, 1),
// epsilon finite and above 0 and l2 finite and not negative.
void check_adam(const AdamSettings& adam);

// Gradient steps on one network: it is compiled once, then every step changes the compiled
// weights and biases in place; store() writes them into a network of the same structure. One
// learner can take k steps on a batch for one network after another (reset), reusing its
// compiled form and scratch.
class Learner {
public:
    Learner(const Network& network, const AdamSettings& adam) : adam_(adam) { reset(network); }

    // Starts over on `network`: compiles it (reusing the storage held) and clears Adam's state.
    void reset(const Network& network);

    // One Adam step on the batch X/Y for the loss codes[0]; `losses` gets the batch's losses of
    // every code before the step. A step whose loss or gradient is not finite is not taken (the
    // parameters and Adam's moments stay as they were): false then.
    bool step(const DataView& X, const DataView& Y, const std::vector<std::int32_t>& codes,
              const ParallelFor& each, std::vector<double>& losses);

    // One plain gradient step of size `rate` (no moments), taken like step(): not at all when
    // the loss, the gradient or a new parameter would not be finite.
    bool descend(const DataView& X, const DataView& Y, const std::vector<std::int32_t>& codes, double rate,
                 const ParallelFor& each, std::vector<double>& losses);

    void store(Network& network) const { store_parameters(compiled_, network); }
    const CompiledNetwork& compiled() const { return compiled_; }

private:
    CompiledNetwork compiled_;
    GradientComputer gradients_;
    AdamSettings adam_;
    std::vector<double> moment_, second_;  // per parameter: the biases, then the weights
    std::vector<double> next_;             // the next moments and parameters of a step
    double power_1_ = 1.0, power_2_ = 1.0;  // beta_1^steps, beta_2^steps
};

// Lamarckian learning inside evolve: a share of a generation's children take learn_steps plain
// gradient steps (size learn_rate x gradient) on the batch before they are measured, and keep
// the weights learned. Their structure never changes. Learning is on only when learn_steps,
// learn_rate and learn_share are all above 0 (Alpha's values, all 0, leave a run as it was).
// Plain steps, not Adam: a child's few steps start from fresh moments, where Adam's first steps
// move every parameter by about the rate whatever its slope, so the weights that generations
// hand on jitter around the fit instead of settling; measured on diabetes and Friedman #1,
// plain steps gave the better held-out R^2 at less cost.
class ChildLearning {
public:
    explicit ChildLearning(const VariationSettings& variation);

    bool on() const { return on_; }

    // How many of `children` learn: the nearest whole number to learn_share x children, at
    // least one (0 when learning is off).
    std::size_t learners(std::size_t children) const;

    // The children of candidates lined up as population[0], children[0], population[1], ...
    // (candidates 1, 3, 5, ...): the first learners() of them learn on x/y for the loss `code`.
    // Children come from a random pairing, so the first ones are a random choice among them. A
    // child's steps depend on it and the batch alone, so the result is the same for every `each`;
    // the children are spread over the threads, and each child's gradient runs in order on its
    // thread. A step whose loss or gradient is not finite is not taken (and ends that child's
    // learning: the ones after it would see the same batch and weights).
    void learn(Population& candidates, const DataView& x, const DataView& y, std::int32_t code,
               const ParallelFor& each);

private:
    std::unique_ptr<Learner> take(const Network& network);
    void give_back(std::unique_ptr<Learner> learner);

    VariationSettings variation_;
    bool on_;
    // One learner per thread at work, made when first needed and reused: a reset recompiles into
    // the storage a learner holds and clears everything a step reads, so which learner a child
    // gets does not matter.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Learner>> learners_;
};

struct FitSettings {
    std::vector<std::int32_t> loss_codes;     // the loss first, then the metrics
    std::vector<std::int32_t> monitor_codes;  // non-empty adds the size column
    std::int32_t batch_size = 32;             // -1 for one batch of everything
    std::int32_t epochs = 300;
    std::int32_t verbose = 1;
    std::uint64_t seed = 0;      // the order of the samples in every epoch
    std::int32_t workers = 1;    // threads, the caller's included; no result depends on it
    AdamSettings adam;
};

// Trains the weights and biases of `start` on X/Y with Adam in mini-batches, shuffled every
// epoch (with more than one batch) by the streams of `seed` that evolve uses. After every
// epoch the network is measured on the validation data (when given), progress goes to
// hooks.output in evolve's format, and hooks.epoch_end gets the epoch's network. Returns the
// network after the last epoch run and the history (evolve's columns). Uses check_interrupt,
// epoch_end and output of the hooks. Throws what the hooks throw, and value_error for data
// that does not fit the network or settings no run can use.
EvolutionResult fit_on_dataset(const Network& start, Dataset X, Dataset Y, const DataView* validation_x,
                               const DataView* validation_y, const FitSettings& settings,
                               const EvolutionHooks& hooks);

}  // namespace corvane
