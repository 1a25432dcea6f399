/*
 * Holds datasets and measures networks on them. Dataset owns a row-major buffer and hands out
 * DataViews, byte-strided windows that may also read outside memory. dataset_losses and
 * population_losses go through measure, which checks the range and returns NaNs when nothing is to
 * be averaged. Otherwise it checks shapes and codes, and a Measurer runs the compiled network and
 * sums row losses per code before the division by the number of target rows. A Measurer's buffers
 * are reused across the members one chunk measures.
 */
#include "training/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "training/config.hpp"

namespace corvane {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

void check_code(std::int32_t code) {
    // Codes index loss_names, so a code outside the table is refused here instead of throwing from
    // loss_term midway through a pass.
    if (code < 0 || code >= static_cast<std::int32_t>(std::size(loss_names))) throw value_error("Unknown loss code " + std::to_string(code) + ".");
}

// loss_value on a target row of `count` values and a prediction with `stride` between values.
double row_loss(std::int32_t code, const SampleGrid& targets, const char* target, std::int64_t count,
                const double* prediction, std::int64_t stride) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) sum += loss_term(code, targets.value(target, i), prediction[i * stride]);
    return sum / static_cast<double>(count);  // 0 / 0 is NaN for an empty target
}

// The checks of dataset_losses that hold for any network state, in the order they are made.
void check_shapes(const Network& network, const DataView& X, const DataView& Y) {
    // The step check comes first: a Y of one step pairs with an X of any number of steps;
    // otherwise the two step counts must match.
    if (Y.steps() != 1 && X.steps() != Y.steps())
        throw value_error("A series of " + std::to_string(X.steps()) + " steps has " + std::to_string(Y.steps()) +
                          " targets.");
    if (X.width < network.inputs)
        throw value_error("A sample holds " + std::to_string(X.width) + " values but the network has " +
                          std::to_string(network.inputs) + " inputs.");
    if (Y.width > network.outputs)
        throw value_error("A prediction of " + std::to_string(network.outputs) + " values cannot be compared with " +
                          std::to_string(Y.width) + " targets.");
    // Adding in 64 bits keeps inputs + outputs from overflowing int32 before the comparison.
    if (network.node_count < static_cast<std::int64_t>(network.inputs) + network.outputs)
        throw value_error("A network of " + std::to_string(network.node_count) + " nodes cannot have " +
                          std::to_string(network.inputs) + " inputs and " + std::to_string(network.outputs) +
                          " outputs.");
}

// The compiled form, the block scratch and the buffer of loss terms of one measurement,
// reused from member to member of a population.
class Measurer {
public:
    // acc[k] += the loss of every term in (series, step) order, as the one-sample measurement
    // adds them.
    // `state` (one value per node) receives the node values the last pass leaves.
    void add_losses(const Network& network, const DataView& X, const DataView& Y,
                    const std::vector<std::int32_t>& codes, std::vector<double>& acc, std::vector<double>& state) {
        // Recompiled on every call, since one Measurer serves one network after another.
        compiled_.compile(network);
        const std::size_t code_count = codes.size();
        const std::int64_t width = Y.width;
        const bool last_only = Y.steps() == 1;
        // Adds each code's row loss for the target row of series s, step t; out points at the
        // first output, stride apart from the next.
        auto add = [&](std::int64_t s, std::int64_t t, const double* out, std::int64_t stride) {
            const char* target = Y.grid.row(s, t);
            for (std::size_t k = 0; k < code_count; ++k) acc[k] += row_loss(codes[k], Y.grid, target, width, out, stride);
        };
        // A recurrent network without nodes takes the feed-forward path below.
        if (network.recurrent && network.node_count > 0) {
            const std::int64_t steps = X.steps();
            if (last_only) {
                evaluator_.recurrent(compiled_, X.grid, true, state,
                                     [&](std::int64_t s, std::int64_t t, const double* out, std::int64_t stride) {
                                         // Against a single target only the output after the last
                                         // step counts, compared with target row 0.
                                         if (t == steps - 1) add(s, 0, out, stride);
                                     });
                return;
            }
            // The series of a block advance together: the terms of each are kept until its last
            // step, then added in step order (series come to their last step in order).
            terms_.resize(static_cast<std::size_t>(block_detail::max_width * steps) * code_count);
            evaluator_.recurrent(compiled_, X.grid, true, state,
                                 [&](std::int64_t s, std::int64_t t, const double* out, std::int64_t stride) {
                                     double* slot = terms_.data() +
                                                    ((s % block_detail::max_width) * steps + t) * code_count;
                                     const char* target = Y.grid.row(s, t);
                                     for (std::size_t k = 0; k < code_count; ++k)
                                         slot[k] = row_loss(codes[k], Y.grid, target, width, out, stride);
                                     if (t < steps - 1) return;
                                     // Steps back from step t's slot to step 0's, so a series'
                                     // terms are added from its first step to its last.
                                     const double* series_terms = slot - t * code_count;
                                     for (std::int64_t i = 0; i < steps; ++i)
                                         for (std::size_t k = 0; k < code_count; ++k)
                                             acc[k] += series_terms[i * code_count + k];
                                 });
            return;
        }
        // Feed-forward: the samples are independent. Against single targets only the last step
        // of each series decides, and it is the last pass that leaves the node values.
        SampleGrid grid = X.grid;
        if (last_only) {
            grid.data = X.grid.row(0, X.steps() - 1);
            grid.steps = 1;
        }
        evaluator_.feed_forward(compiled_, grid, state, add);
    }

    // Where the node values of a measurement go when the caller keeps none.
    std::vector<double>& scratch_state() { return state_; }

private:
    CompiledNetwork compiled_;
    BlockEvaluator evaluator_;
    std::vector<double> terms_;
    std::vector<double> state_;
};

std::vector<double> measure(Measurer& measurer, const Network& network, const DataView& X, const DataView& Y,
                            std::size_t lo, std::size_t hi, const std::vector<std::int32_t>& codes,
                            std::vector<double>* state) {
    // hi may not exceed either dataset's series; this is checked before anything else, even the
    // empty case.
    if (lo > hi || hi > static_cast<std::size_t>(X.series()) || hi > static_cast<std::size_t>(Y.series()))
        throw value_error("The series " + std::to_string(lo) + " to " + std::to_string(hi) +
                          " are not in both datasets.");
    // Without series, or without targets, there is nothing to average; input series of no
    // steps give no output to compare with a single target.
    const std::size_t count = static_cast<std::size_t>(Y.steps()) * (hi - lo);
    // Returned before the shape checks and before state is touched, so mismatched but empty inputs
    // raise nothing.
    if (count == 0 || (Y.steps() == 1 && X.steps() == 0)) return std::vector<double>(codes.size(), not_a_number);
    check_shapes(network, X, Y);
    // Every code is checked before any pass, so a bad code throws with state unchanged.
    for (std::int32_t code : codes) check_code(code);
    const std::int64_t from = static_cast<std::int64_t>(lo), to = static_cast<std::int64_t>(hi);
    std::vector<double> acc(codes.size(), 0.0);
    std::vector<double>& values = state != nullptr ? *state : measurer.scratch_state();
    // resize only adds zeros for missing nodes or cuts extra ones; existing values stay as given.
    values.resize(static_cast<std::size_t>(network.node_count), 0.0);
    measurer.add_losses(network, X.series_range(from, to), Y.series_range(from, to), codes, acc, values);
    // Each target row added its term once, so dividing by count gives the mean.
    for (double& value : acc) value /= static_cast<double>(count);
    return acc;
}

}  // namespace

void check_dataset_shapes(const Network& network, const DataView& X, const DataView& Y) { check_shapes(network, X, Y); }

DataView DataView::series_range(std::int64_t lo, std::int64_t hi) const {
    DataView part = *this;
    // Only the base pointer and series count change; strides, steps and width carry over, and lo
    // and hi are not checked here.
    part.grid.data = grid.data + lo * grid.series_stride;
    part.grid.series = hi - lo;
    return part;
}

Dataset::Dataset(std::int64_t series, std::int64_t steps, std::int64_t width, std::vector<double> values)
    : series_(series), steps_(steps), width_(width), values_(std::move(values)) {
    // Short-circuiting compares the product only after every dimension is known to be
    // non-negative.
    if (series < 0 || steps < 0 || width < 0 || values_.size() != static_cast<std::size_t>(series * steps * width))
        throw value_error("A dataset of " + std::to_string(series) + " x " + std::to_string(steps) + " x " +
                          std::to_string(width) + " values cannot hold " + std::to_string(values_.size()) + ".");
}

Dataset Dataset::from_nested(const std::vector<std::vector<Sample>>& series) {
    // The first series fixes steps and its first sample fixes width; no series gives a 0 x 0 x 0
    // dataset.
    const std::int64_t steps = series.empty() ? 0 : static_cast<std::int64_t>(series[0].size());
    const std::int64_t width = steps == 0 ? 0 : static_cast<std::int64_t>(series[0][0].size());
    std::vector<double> values;
    values.reserve(series.size() * static_cast<std::size_t>(steps * width));
    for (const std::vector<Sample>& one : series) {
        if (static_cast<std::int64_t>(one.size()) != steps)
            throw value_error("Every series of a dataset must have " + std::to_string(steps) + " steps.");
        for (const Sample& sample : one) {
            if (static_cast<std::int64_t>(sample.size()) != width)
                throw value_error("Every sample of a dataset must have " + std::to_string(width) + " values.");
            values.insert(values.end(), sample.begin(), sample.end());
        }
    }
    return Dataset(static_cast<std::int64_t>(series.size()), steps, width, std::move(values));
}

Dataset Dataset::copy_of(const DataView& view) {
    const std::int64_t width = view.width;
    std::vector<double> values(static_cast<std::size_t>(view.series() * view.steps() * width));
    double* out = values.data();
    for (std::int64_t s = 0; s < view.series(); ++s)
        for (std::int64_t t = 0; t < view.steps(); ++t, out += width) {
            const char* row = view.grid.row(s, t);
            // A value stride of one double means a row's values lie adjacent, so the row is copied
            // by one memcpy; other strides are read value by value.
            if (view.grid.value_stride == static_cast<std::int64_t>(sizeof(double)))
                std::memcpy(out, row, static_cast<std::size_t>(width) * sizeof(double));  // a C-contiguous row
            else
                for (std::int64_t k = 0; k < width; ++k) out[k] = view.grid.value(row, k);
        }
    return Dataset(view.series(), view.steps(), width, std::move(values));
}

DataView Dataset::view() const {
    DataView v;
    v.grid.data = reinterpret_cast<const char*>(values_.data());
    v.grid.series = series_;
    v.grid.steps = steps_;
    // Strides are in bytes, as SampleGrid reads them: a step is width doubles, and a series is
    // steps of those.
    v.grid.step_stride = width_ * static_cast<std::int64_t>(sizeof(double));
    v.grid.series_stride = steps_ * v.grid.step_stride;
    v.grid.value_stride = sizeof(double);
    v.width = width_;
    return v;
}

void Dataset::permute_series(const std::vector<std::size_t>& perm) {
    const std::size_t length = static_cast<std::size_t>(steps_ * width_);
    // Series k's block lands at perm[k]; the swap leaves the old buffer in spare_ for the next
    // call. Perm {2, 0, 1} moves series 0 to the end.
    spare_.resize(values_.size());
    for (std::size_t k = 0; k < perm.size(); ++k)
        std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(k * length), length,
                    spare_.begin() + static_cast<std::ptrdiff_t>(perm[k] * length));
    values_.swap(spare_);
}

double loss_value(std::int32_t code, const Sample& target, const Sample& prediction) {
    // A prediction longer than the target is allowed; its extra values are ignored.
    if (prediction.size() < target.size())
        throw value_error("A prediction of " + std::to_string(prediction.size()) + " values cannot be compared with " +
                          std::to_string(target.size()) + " targets.");
    double sum = 0.0;
    for (std::size_t i = 0; i < target.size(); ++i) sum += loss_term(code, target[i], prediction[i]);
    return sum / static_cast<double>(target.size());  // 0 / 0 is NaN for an empty target
}

std::vector<double> dataset_losses(const Network& network, const DataView& X, const DataView& Y, std::size_t lo,
                                   std::size_t hi, const std::vector<std::int32_t>& codes,
                                   std::vector<double>* state) {
    // A fresh Measurer per call, so nothing is shared between calls.
    Measurer measurer;
    return measure(measurer, network, X, Y, lo, hi, codes, state);
}

std::vector<double> dataset_losses(const Network& network, const DataView& X, const DataView& Y,
                                   const std::vector<std::int32_t>& codes, std::vector<double>* state) {
    // The range ends at X's series; a Y with fewer series makes measure throw.
    return dataset_losses(network, X, Y, 0, static_cast<std::size_t>(X.series()), codes, state);
}

std::vector<LossList> population_losses(const Population& population, const DataView& X, const DataView& Y,
                                        std::size_t lo, std::size_t hi, const std::vector<std::int32_t>& codes,
                                        const ParallelFor& each, std::size_t chunks) {
    // Contiguous chunks of members, each measured with its own scratch; the results do not
    // depend on how the members are chunked or which thread runs a chunk.
    const std::size_t count = population.size();
    // Clamped to 1 .. count (1 for an empty population), so no chunk is empty unless the
    // population is.
    chunks = std::max<std::size_t>(1, std::min(chunks, count));
    std::vector<LossList> losses(count);
    // Chunk c covers members c*count/chunks up to (c+1)*count/chunks: 10 members in 3 chunks give
    // 0-2, 3-5 and 6-9. Each chunk has its own Measurer and writes only its own entries.
    each(chunks, [&](std::size_t c) {
        Measurer measurer;
        for (std::size_t j = c * count / chunks; j < (c + 1) * count / chunks; ++j)
            losses[j] = measure(measurer, population[j], X, Y, lo, hi, codes, nullptr);
    });
    return losses;
}

std::vector<LossList> population_losses(const Population& population, const DataView& X, const DataView& Y,
                                        const std::vector<std::int32_t>& codes) {
    return population_losses(population, X, Y, 0, static_cast<std::size_t>(X.series()), codes);
}

}  // namespace corvane
