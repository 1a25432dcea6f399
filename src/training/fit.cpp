/*
 * Trains the weights and biases of compiled networks by gradient. GradientComputer splits a batch
 * into chunks. Each chunk borrows a ReversePass from a mutex-guarded pool and adds loss sums and
 * scaled slopes into its own buffer, and compute adds those buffers in chunk order. Learner turns
 * that gradient into Adam steps (step) or plain steps (descend), writing the compiled parameters
 * only when every new value is finite. ChildLearning lends pooled Learners to a share of a
 * population's children for a few plain steps. fit_on_dataset checks the settings, then runs
 * epochs of mini-batches through one Learner on a WorkerPool, reporting progress and recording
 * history after each epoch.
 */
#include "training/fit.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>

#include "base/errors.hpp"
#include "random/random.hpp"
#include "training/config.hpp"
#include "training/pool.hpp"
#include "training/progress.hpp"

namespace corvane {

namespace {

// True for an empty vector; false at the first NaN or infinity.
bool all_finite(const std::vector<double>& values) {
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

// The shortest text that reads back as `value` ("0.5", "1e-09", "nan").
std::string number(double value) {
    // 32 characters hold the shortest form of any double, so to_chars does not run out of room
    // here.
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminator; end.ptr marks where the text stops.
    return std::string(text, end.ptr);
}

// An empty list is rejected because codes[0] is the loss that is differentiated; a code below 0,
// or at or past the size of loss_names, throws.
void check_codes(const std::vector<std::int32_t>& codes) {
    if (codes.empty()) throw value_error("A gradient needs a loss.");
    for (std::int32_t code : codes)
        if (code < 0 || code >= static_cast<std::int32_t>(std::size(loss_names))) throw value_error("Unknown loss code " + std::to_string(code) + ".");
}

// Calls body(known), where known() returns `code`, one lambda type per code: the switch of
// loss_term and loss_slope then folds away inside the body's loop (chosen once per loop, not
// once per value).
template <class Body>
void with_loss_code(std::int32_t code, Body body) {
    // The default case also throws for a code inside loss_names that has no case here.
    switch (code) {
        case loss::mse: return body([] { return loss::mse; });
        case loss::mae: return body([] { return loss::mae; });
        case loss::mape: return body([] { return loss::mape; });
        case loss::binary_crossentropy: return body([] { return loss::binary_crossentropy; });
        default: throw value_error("Unknown loss code " + std::to_string(code) + ".");
    }
}

// out[i] = loss_term(code, t[i], p[i]) for i < n.
void loss_terms(std::int32_t code, const double* t, const double* p, std::int64_t n, double* out) {
    with_loss_code(code, [&](auto known) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = loss_term(known(), t[i], p[i]);
    });
}

// slopes[i] += scale x loss_slope(code, t[i], p[i]) for i < n.
void add_loss_slopes(std::int32_t code, double scale, const double* t, const double* p, std::int64_t n,
                     double* slopes) {
    with_loss_code(code, [&](auto known) {
        for (std::int64_t i = 0; i < n; ++i) slopes[i] += scale * loss_slope(known(), t[i], p[i]);
    });
}

// How often a long batch looks for a pending interrupt between its chunks.
constexpr std::chrono::milliseconds interrupt_poll_interval{20};

}  // namespace

// Lends an idle pass, or makes a new one when none is idle. The mutex lets chunks on different
// threads share the pool, so it grows to the most chunks run at once.
std::unique_ptr<ReversePass> GradientComputer::take_pass() {
    const std::lock_guard<std::mutex> lock(passes_mutex_);
    if (passes_.empty()) return std::make_unique<ReversePass>();
    std::unique_ptr<ReversePass> pass = std::move(passes_.back());
    passes_.pop_back();
    return pass;
}

void GradientComputer::give_back(std::unique_ptr<ReversePass> pass) {
    const std::lock_guard<std::mutex> lock(passes_mutex_);
    passes_.push_back(std::move(pass));
}

void GradientComputer::compute_chunk(const CompiledNetwork& net, const DataView& X, const DataView& Y,
                                     const std::vector<std::int32_t>& codes, std::int64_t lo, std::int64_t hi,
                                     double scale, double* sums) {
    // This chunk's series [lo, hi) of inputs and targets.
    const DataView x = X.series_range(lo, hi), y = Y.series_range(lo, hi);
    const std::size_t code_count = codes.size();
    // Layout matches compute's buffer size; e.g. 2 codes, 5 nodes, 7 connections: losses at 0..1,
    // biases at 2..6, weights at 7..13.
    double* losses = sums;
    double* biases = sums + code_count;
    double* weights = biases + net.node_count;
    const std::int64_t width = y.width;
    // Only the first code gets slopes; the others are only measured.
    const std::int32_t code = codes[0];
    // The targets of a block, gathered as its outputs are laid out: value j of lane l at
    // j * stride + l. Then each loss runs as a plain loop over the lanes of one output.
    std::vector<double> targets(static_cast<std::size_t>(width * block_detail::max_width));
    // Same layout as targets, refilled for each code in turn.
    std::vector<double> terms(targets.size());
    // Called by the pass for each block of lanes with that block's outputs; it writes into the
    // slopes the pass hands it, which the pass then carries back to weights and biases.
    auto add_block = [&](const std::int64_t* lane_series, const std::int64_t* lane_steps, std::int64_t lanes,
                         bool one_target, const double* out, std::int64_t stride, double* slopes) {
        for (std::int64_t l = 0; l < lanes; ++l) {
            // With one target per series, its row is step 0 of Y; otherwise each lane's own step.
            const char* row = y.grid.row(lane_series[l], one_target ? 0 : lane_steps[l]);
            // E.g. width 3, stride 8: value 2 of lane 5 goes to 2 * 8 + 5 = 21.
            for (std::int64_t j = 0; j < width; ++j) targets[j * stride + l] = y.grid.value(row, j);
        }
        // Each code's mean loss: per sample the sum over its values divided by their number,
        // the samples in lane order.
        for (std::size_t k = 0; k < code_count; ++k) {
            for (std::int64_t j = 0; j < width; ++j)
                loss_terms(codes[k], targets.data() + j * stride, out + j * stride, lanes, terms.data() + j * stride);
            for (std::int64_t l = 0; l < lanes; ++l) {
                double sum = 0.0;
                for (std::int64_t j = 0; j < width; ++j) sum += terms[j * stride + l];
                // E.g. width 2 with terms 1.0 and 3.0 adds 2.0 for that sample; compute divides
                // the total by the sample count.
                losses[k] += sum / static_cast<double>(width);
            }
        }
        // The slopes of the first code's share of the batch mean.
        for (std::int64_t j = 0; j < width; ++j)
            add_loss_slopes(code, scale, targets.data() + j * stride, out + j * stride, lanes, slopes + j * stride);
    };
    std::unique_ptr<ReversePass> pass = take_pass();
    if (net.recurrent) {
        // Against one target per series only the output after the last step counts.
        const bool last_only = y.steps() == 1;
        // The index of the final step of the series.
        const std::int64_t last = x.steps() - 1;
        pass->recurrent(
            net, x.grid,
            [&](const std::int64_t* series, const std::int64_t* steps, std::int64_t lanes, const double* out,
                std::int64_t stride, double* slopes) {
                // Only the first lane's step is compared with the last step.
                if (!last_only) add_block(series, steps, lanes, false, out, stride, slopes);
                else if (steps[0] == last) add_block(series, steps, lanes, true, out, stride, slopes);
            },
            weights, biases);
    } else {
        // Feed-forward against one target per series: the grid is narrowed to each series' last
        // input row, so every series gives one sample to match Y's single step.
        SampleGrid grid = x.grid;
        if (y.steps() == 1) {
            grid.data = x.grid.row(0, x.steps() - 1);
            grid.steps = 1;
        }
        pass->feed_forward(
            net, grid,
            [&](const std::int64_t* series, const std::int64_t* steps, std::int64_t lanes, const double* out,
                std::int64_t stride, double* slopes) { add_block(series, steps, lanes, false, out, stride, slopes); },
            weights, biases);
    }
    // Returned so the next chunk, on any thread, can reuse its scratch.
    give_back(std::move(pass));
}

const BatchGradient& GradientComputer::compute(const CompiledNetwork& net, const DataView& X, const DataView& Y,
                                               const std::vector<std::int32_t>& codes, const ParallelFor& each) {
    check_codes(codes);
    const std::int64_t series = X.series();
    // Both depend only on the series count, so the split, and with it the order of the sums, is
    // the same for any `each`. If max_width were 8, 100 series would form 13 blocks, 13 chunks of
    // 8 series.
    const std::size_t chunks = chunk_count(series);
    const std::int64_t length = chunk_length(series);
    const std::size_t code_count = codes.size();
    const std::size_t nodes = static_cast<std::size_t>(net.node_count);
    // Must match compute_chunk's layout: losses, then biases, then weights.
    const std::size_t size = code_count + nodes + net.connection_count();
    // Grows only; the inner buffers are kept between calls.
    if (chunk_sums_.size() < chunks) chunk_sums_.resize(chunks);
    // The mean is over every target of the batch: steps x series, as dataset_losses divides.
    const double count = static_cast<double>(Y.steps() * series);
    // E.g. Y of width 2, one step, 50 series: count 50, scale 0.01, so each value's slope is
    // divided by all 100 targets.
    const double scale = 1.0 / (static_cast<double>(Y.width) * count);
    // Each chunk writes only its own buffer, so chunks need no lock. Chunk c covers series [c ×
    // length, min((c + 1) × length, series)).
    each(chunks, [&](std::size_t c) {
        std::vector<double>& sums = chunk_sums_[c];
        // Zeroed on every call because compute_chunk only adds.
        sums.assign(size, 0.0);
        const std::int64_t lo = static_cast<std::int64_t>(c) * length;
        compute_chunk(net, X, Y, codes, lo, std::min(lo + length, series), scale, sums.data());
    });
    result_.losses.assign(code_count, 0.0);
    result_.biases.assign(nodes, 0.0);
    result_.weights.assign(net.connection_count(), 0.0);
    // Added in fixed chunk order, so the floating-point result does not depend on which thread ran
    // which chunk.
    for (std::size_t c = 0; c < chunks; ++c) {
        const double* sums = chunk_sums_[c].data();
        for (std::size_t k = 0; k < code_count; ++k) result_.losses[k] += sums[k];
        for (std::size_t k = 0; k < nodes; ++k) result_.biases[k] += sums[code_count + k];
        for (std::size_t k = 0; k < result_.weights.size(); ++k) result_.weights[k] += sums[code_count + nodes + k];
    }
    // Width was already divided out per sample and the slopes were scaled in the chunks, so only
    // the losses need this division.
    for (double& loss : result_.losses) loss /= count;
    return result_;
}

void check_adam(const AdamSettings& adam) {
    // Each test is written negated, so a NaN fails it, because every comparison with NaN is false.
    // The betas' range already excludes infinities and NaN.
    if (!(std::isfinite(adam.learning_rate) && adam.learning_rate > 0))
        throw value_error("learning_rate must be a finite number above 0, got " + number(adam.learning_rate) +
                          ".");
    if (!(adam.beta_1 >= 0 && adam.beta_1 < 1))
        throw value_error("beta_1 must be at least 0 and below 1, got " + number(adam.beta_1) + ".");
    if (!(adam.beta_2 >= 0 && adam.beta_2 < 1))
        throw value_error("beta_2 must be at least 0 and below 1, got " + number(adam.beta_2) + ".");
    if (!(std::isfinite(adam.epsilon) && adam.epsilon > 0))
        throw value_error("epsilon must be a finite number above 0, got " + number(adam.epsilon) + ".");
    if (!(std::isfinite(adam.l2) && adam.l2 >= 0))
        throw value_error("l2 must be a finite number not below 0, got " + number(adam.l2) + ".");
}

void Learner::reset(const Network& network) {
    compiled_.compile(network);
    const std::size_t parameters =
        static_cast<std::size_t>(std::max(compiled_.node_count - compiled_.inputs, 0)) + compiled_.connection_count();
    moment_.assign(parameters, 0.0);
    second_.assign(parameters, 0.0);
    // Back to 1, so the first step's corrections are 1 - beta_1 and 1 - beta_2.
    power_1_ = power_2_ = 1.0;
}

bool Learner::step(const DataView& X, const DataView& Y, const std::vector<std::int32_t>& codes,
                   const ParallelFor& each, std::vector<double>& losses) {
    const BatchGradient& gradient = gradients_.compute(compiled_, X, Y, codes, each);
    losses = gradient.losses;
    // Checked before any state changes; power_1_ and power_2_ advance only on taken steps, so the
    // bias correction counts taken steps alone.
    if (!std::isfinite(losses[0]) || !all_finite(gradient.biases) || !all_finite(gradient.weights)) return false;
    const double b1 = adam_.beta_1, b2 = adam_.beta_2;
    // E.g. beta_1 0.9 on the first step: correction 0.1, m = 0.1 g, and m / 0.1 = g.
    const double correction_1 = 1.0 - power_1_ * b1, correction_2 = 1.0 - power_2_ * b2;
    const std::size_t hidden = static_cast<std::size_t>(std::max(compiled_.node_count - compiled_.inputs, 0));
    // New moments and parameters are formed first and kept only when all are finite (a huge
    // learning rate could overflow a weight).
    next_.resize(3 * moment_.size());
    // next_ holds three arrays of moment_.size(): new first moments, second moments, parameters.
    double* m = next_.data();
    double* v = m + moment_.size();
    double* p = v + moment_.size();
    for (std::size_t i = 0; i < moment_.size(); ++i) {
        // E.g. 3 inputs and 7 nodes: hidden is 4, indices 0..3 are the biases of nodes 3..6, and
        // index 4 is weights[0].
        const double old = i < hidden ? compiled_.biases[compiled_.inputs + i] : compiled_.weights[i - hidden];
        const double g = i < hidden ? gradient.biases[compiled_.inputs + i]
                                    : gradient.weights[i - hidden] + 2.0 * adam_.l2 * old;
        m[i] = b1 * moment_[i] + (1.0 - b1) * g;
        v[i] = b2 * second_[i] + (1.0 - b2) * (g * g);
        p[i] = old - adam_.learning_rate * (m[i] / correction_1) / (std::sqrt(v[i] / correction_2) + adam_.epsilon);
        // Leaving before any copy keeps parameters, moments and powers unchanged.
        if (!std::isfinite(p[i])) return false;
    }
    std::copy_n(m, moment_.size(), moment_.begin());
    std::copy_n(v, second_.size(), second_.begin());
    for (std::size_t i = 0; i < hidden; ++i) compiled_.biases[compiled_.inputs + i] = p[i];
    std::copy_n(p + hidden, compiled_.weights.size(), compiled_.weights.begin());
    power_1_ *= b1;
    power_2_ *= b2;
    return true;
}

ChildLearning::ChildLearning(const VariationSettings& variation)
    : variation_(variation),
      on_(variation.learn_steps > 0 && variation.learn_rate > 0 && variation.learn_share > 0) {}

std::size_t ChildLearning::learners(std::size_t children) const {
    if (!on_ || children == 0) return 0;
    // Rounds half up: share 0.25 of 10 children gives floor(3.0) = 3. The clamp keeps at least one
    // (0.01 of 10 gives 0) and at most all children.
    const double share = std::floor(variation_.learn_share * static_cast<double>(children) + 0.5);
    return std::clamp<std::size_t>(static_cast<std::size_t>(share), 1, children);
}

std::unique_ptr<Learner> ChildLearning::take(const Network& network) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Only the pool is guarded; a new learner is built outside the lock.
        if (!learners_.empty()) {
            std::unique_ptr<Learner> learner = std::move(learners_.back());
            learners_.pop_back();
            // A reused learner must be recompiled for this child.
            learner->reset(network);
            return learner;
        }
    }
    // Children take plain steps (descend): the Adam settings go unused.
    return std::make_unique<Learner>(network, AdamSettings{});
}

void ChildLearning::give_back(std::unique_ptr<Learner> learner) {
    const std::lock_guard<std::mutex> lock(mutex_);
    learners_.push_back(std::move(learner));
}

void ChildLearning::learn(Population& candidates, const DataView& x, const DataView& y, std::int32_t code,
                          const ParallelFor& each) {
    const std::vector<std::int32_t> codes{code};
    // The children sit at the odd indices, so there are size() / 2 of them.
    each(learners(candidates.size() / 2), [&](std::size_t c) {
        Network& child = candidates[2 * c + 1];
        std::unique_ptr<Learner> learner = take(child);
        std::vector<double> losses;
        bool stepped = false;
        // Stops at the first refused step; stepped is true only if at least one step was taken.
        // Each child's gradient runs with run_in_order on its own thread.
        for (std::int32_t k = 0; k < variation_.learn_steps &&
                             learner->descend(x, y, codes, variation_.learn_rate, run_in_order, losses);
             ++k)
            stepped = true;
        // A refused step leaves the compiled parameters as they were, so this stores the last good
        // ones.
        if (stepped) learner->store(child);
        // Returned to the pool for later children or later calls.
        give_back(std::move(learner));
    });
}

bool Learner::descend(const DataView& X, const DataView& Y, const std::vector<std::int32_t>& codes, double rate,
                      const ParallelFor& each, std::vector<double>& losses) {
    const BatchGradient& gradient = gradients_.compute(compiled_, X, Y, codes, each);
    losses = gradient.losses;
    if (!std::isfinite(losses[0]) || !all_finite(gradient.biases) || !all_finite(gradient.weights)) return false;
    // The input nodes' biases are copied unchanged.
    const std::size_t first = static_cast<std::size_t>(compiled_.inputs);
    next_.resize(compiled_.biases.size() + compiled_.weights.size());
    double* biases = next_.data();
    double* weights = biases + compiled_.biases.size();
    for (std::size_t i = 0; i < compiled_.biases.size(); ++i)
        biases[i] = i < first ? compiled_.biases[i] : compiled_.biases[i] - rate * gradient.biases[i];
    for (std::size_t i = 0; i < compiled_.weights.size(); ++i)
        weights[i] = compiled_.weights[i] - rate * gradient.weights[i];
    // All or nothing: one non-finite value leaves every parameter as it was.
    if (!std::all_of(next_.begin(), next_.end(), [](double v) { return std::isfinite(v); })) return false;
    std::copy_n(biases, compiled_.biases.size(), compiled_.biases.begin());
    std::copy_n(weights, compiled_.weights.size(), compiled_.weights.begin());
    return true;
}

EvolutionResult fit_on_dataset(const Network& start, Dataset X, Dataset Y, const DataView* Xv, const DataView* Yv,
                               const FitSettings& settings, const EvolutionHooks& hooks) {
    const std::vector<std::int32_t>& codes = settings.loss_codes;
    check_codes(codes);
    check_adam(settings.adam);
    if (settings.epochs < 0)
        throw value_error("epochs must not be negative, got " + std::to_string(settings.epochs) + ".");
    if (settings.batch_size != -1 && settings.batch_size < 1)
        throw value_error("batch_size must be -1 (one batch) or at least 1, got " +
                          std::to_string(settings.batch_size) + ".");
    // Both need the same number of series, and at least one.
    if (X.series() != Y.series() || X.empty())
        throw value_error("fit needs as many target series as input series, and at least one.");
    check_dataset_shapes(start, X, Y);
    const bool validation = Xv != nullptr && Yv != nullptr;
    const std::int32_t epochs = settings.epochs;
    const std::int32_t n = static_cast<std::int32_t>(X.series());
    // -1 means the whole set; a larger batch size is cut to n.
    const std::int32_t B = settings.batch_size == -1 ? n : std::min(settings.batch_size, n);
    const std::int32_t nb = batch_count(n, settings.batch_size);

    DatasetHistory columns(codes, validation, !settings.monitor_codes.empty());
    // A batch has no more chunks than this; more threads would only wait.
    const std::int32_t most = static_cast<std::int32_t>(GradientComputer::chunk_count(B));
    // Workers are clamped to between 1 and the chunk count of one batch.
    WorkerPool pool(std::clamp(settings.workers, 1, std::max(most, 1)));
    pool.set_poll(hooks.check_interrupt, interrupt_poll_interval);
    const ParallelFor each = [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.run(count, task);
    };
    // The learner keeps the trained parameters; current receives them at the end of each epoch.
    Learner learner(start, settings.adam);
    Network current = start;
    std::vector<double> losses;

    for (std::int32_t e = 0; e < epochs; ++e) {
        const std::int64_t t0 = monotonic_ns();
        // Reordered by seed and epoch, only when there is more than one batch.
        if (nb > 1) shuffle_series(X, Y, settings.seed, e);
        std::vector<double> sums(codes.size(), 0.0);
        std::int32_t skipped = 0;
        for (std::int32_t u = 0; u < nb; ++u) {
            // May throw, which ends the fit before this batch.
            hooks.check_interrupt();
            const std::int64_t lo = static_cast<std::int64_t>(u) * B;
            const std::int64_t hi = std::min<std::int64_t>(lo + B, n);
            const DataView x = X.view().series_range(lo, hi), y = Y.view().series_range(lo, hi);
            // A refused step's losses are still added to the epoch's sums.
            if (!learner.step(x, y, codes, each, losses)) ++skipped;
            for (std::size_t k = 0; k < codes.size(); ++k) sums[k] += losses[k];
            // The last batch is reported below, together with validation.
            if (u < nb - 1)
                print_epoch_progress(hooks.output, settings.verbose, settings.monitor_codes, current.node_count,
                                     codes, t0, e, epochs, u, nb, sums, false, {});
        }
        // Written every epoch, so validation, epoch_end and an early stop all see this epoch's
        // parameters.
        learner.store(current);
        std::vector<double> val;
        if (validation) val = dataset_losses(current, *Xv, *Yv, codes);
        print_epoch_progress(hooks.output, settings.verbose, settings.monitor_codes, current.node_count, codes, t0, e,
                             epochs, nb - 1, nb, sums, validation, val);
        if (skipped > 0)
            hooks.output("WARNING! " + std::to_string(skipped) + " of the " + std::to_string(nb) + " steps of epoch " +
                         std::to_string(e + 1) + " were skipped: their loss or gradient was not finite.\n");
        // Divided after printing, so print_epoch_progress gets the totals and the history gets the
        // per-batch means.
        for (double& sum : sums) sum /= nb;
        columns.record_epoch(e, sums, val, current.node_count);
        // A true from epoch_end stops the fit; the history up to this epoch is kept.
        if (hooks.epoch_end && hooks.epoch_end(e, columns.history, current)) break;
    }
    return {std::move(current), std::move(columns.history), {}};
}

}  // namespace corvane
