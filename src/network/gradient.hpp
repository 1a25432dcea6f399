// The reverse pass of a compiled network: the gradient of a loss with respect to every
// connection weight and every non-input bias, over a block of lanes at once.
//
// It mirrors BlockEvaluator: the same blocks of lanes (samples for a feed-forward network,
// series for a recurrent one), node-major values, the forward pass first (block_pass, so the
// outputs are exactly the evaluator's), then the nodes in reverse order. Per node and lane it
// forms g = dLoss/dsum from the node's value (sigmoid s(1 - s), tanh 1 - t^2, relu 1 where the
// value is above 0, linear 1, an unknown code 0), adds g to the bias's gradient, g x source to
// each of its connections' gradients and weight x g to each source's delta: one multiply-add per
// connection and lane for the weight and one for the delta (none for an input source).
//
// A recurrent network is differentiated through time. The forward pass updates the nodes in
// order in place, so node k reads a source below k at this step and a source at or above k (k
// itself included) as the previous step left it. Every step's node values are kept; the steps
// are then walked backwards, and a connection read from the previous step passes its delta to
// that step (the carry) instead of this one. Each series starts from zero node values.
//
// What the loss is stays with the caller: a `seed` function adds dLoss/doutput for each sample.
// The sums over lanes run in a fixed order (partial sums over groups of lanes, then the groups
// in order), so a gradient depends only on the samples and how they are split into blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "network/activation.hpp"
#include "network/compiled.hpp"
#include "network/network.hpp"

namespace corvane {

// Writes the weights and biases of `compiled` back into `network`, which it was compiled from
// (same structure): every compiled connection's weight and every non-input bias.
void store_parameters(const CompiledNetwork& compiled, Network& network);

namespace reverse_detail {

// The sums over lanes are kept in W partial sums per weight and bias while the blocks of a call
// go by (one vector of AVX2 for the wide blocks), and folded to one value when the call ends:
// no horizontal sum per block. Lane l of a block goes to partial sum l mod W in a fixed order.
template <std::int64_t L>
inline constexpr std::int64_t partials = L < 8 ? L : 4;

// Four doubles side by side (one AVX2 register; two SSE2 registers in the base build), read
// and written at any alignment. Operations on it act on each element on its own, as the
// scalar loops would, so the results are the same bits in both builds.
typedef double quad __attribute__((vector_size(32), aligned(8), may_alias));

// The four doubles at p (a reference: a function returning a vector by value would have
// another calling convention in the two builds).
inline const quad& four(const double* p) { return *reinterpret_cast<const quad*>(p); }
inline quad& four(double* p) { return *reinterpret_cast<quad*>(p); }

// out[i] += the sum over the lanes l = i (mod W) of a[l] x b[l]. For eight lanes and more, the
// products go into two running sums of four lanes each (lanes 0-3 and 4-7 of every eight),
// added together at the end; written with vectors, since the compiler leaves these sums scalar.
template <std::int64_t L>
[[gnu::always_inline]] inline void dot_into(const double* a, const double* b, double* out) {
    if constexpr (L >= 8) {
        quad low = four(a) * four(b), high = four(a + 4) * four(b + 4);
        for (std::int64_t l = 8; l < L; l += 8) {
            low = four(a + l) * four(b + l) + low;
            high = four(a + l + 4) * four(b + l + 4) + high;
        }
        four(out) = four(out) + (low + high);
    } else {
        for (std::int64_t i = 0; i < L; ++i) out[i] += a[i] * b[i];
    }
}

// out[i] += the sum over the lanes l = i (mod W) of a[l], in the order of dot_into.
template <std::int64_t L>
[[gnu::always_inline]] inline void sum_into(const double* a, double* out) {
    if constexpr (L >= 8) {
        quad low = four(a), high = four(a + 4);
        for (std::int64_t l = 8; l < L; l += 8) {
            low = four(a + l) + low;
            high = four(a + l + 4) + high;
        }
        four(out) = four(out) + (low + high);
    } else {
        for (std::int64_t i = 0; i < L; ++i) out[i] += a[i];
    }
}

// Where each target's run of connections splits (indices into sources, per non-input node):
// before `inner` the sources are inputs (no delta to pass on), from `split` on they are at or
// above the node (read from the previous step; only in recurrent networks).
struct Runs {
    std::vector<std::int32_t> inner;
    std::vector<std::int32_t> split;

    // Without `through_time` no connection reads the previous step (a feed-forward pass reads
    // none; one of a recurrent network run on its own sample gets no gradient).
    void prepare(const CompiledNetwork& net, bool through_time) {
        const std::int32_t targets = std::max(net.node_count - net.inputs, 0);
        inner.resize(static_cast<std::size_t>(targets));
        split.resize(static_cast<std::size_t>(targets));
        const std::int32_t* sources = net.sources.data();
        for (std::int32_t i = 0; i < targets; ++i) {
            const std::int32_t* begin = sources + net.first[i];
            const std::int32_t* end = sources + net.first[i + 1];
            inner[i] = static_cast<std::int32_t>(std::lower_bound(begin, end, net.inputs) - sources);
            split[i] = through_time ? static_cast<std::int32_t>(std::lower_bound(begin, end, net.inputs + i) - sources)
                                    : net.first[i + 1];
        }
    }
};

// The reverse sweep of one step over L lanes. `now` holds this step's node values, `before`
// the previous step's (recurrent only), `delta` dLoss/dvalue of this step's nodes (complete for
// the outputs and the carry from the next step; filled here for the rest), `carry` receives the
// deltas of the previous step's values. Adds to the W partial sums of every weight's gradient
// (weight_partials[c * W + i] for compiled connection c) and every bias's (bias_partials[k * W + i]).
template <std::int64_t L>
[[gnu::always_inline]] inline void reverse_step(const CompiledNetwork& net, const Runs& runs, const double* now,
                                                const double* before, double* delta, double* carry,
                                                double* weight_partials, double* bias_partials) {
    const std::int32_t* first = net.first.data();
    const std::int32_t* sources = net.sources.data();
    const double* weights = net.weights.data();
    alignas(64) double g[L];
    for (std::int32_t k = net.node_count - 1; k >= net.inputs; --k) {
        const double* v = now + static_cast<std::int64_t>(k) * L;
        const double* d = delta + static_cast<std::int64_t>(k) * L;
        switch (net.activations[k]) {
            case activation::sigmoid:
                for (std::int64_t l = 0; l < L; ++l) g[l] = d[l] * (v[l] * (1.0 - v[l]));
                break;
            case activation::tanh:
                for (std::int64_t l = 0; l < L; ++l) g[l] = d[l] * (1.0 - v[l] * v[l]);
                break;
            case activation::relu:
                for (std::int64_t l = 0; l < L; ++l) g[l] = v[l] > 0 ? d[l] : 0.0;
                break;
            case activation::linear:
                for (std::int64_t l = 0; l < L; ++l) g[l] = d[l];
                break;
            default:  // the node gives 0 whatever its sum
                for (std::int64_t l = 0; l < L; ++l) g[l] = 0.0;
        }
        constexpr std::int64_t W = partials<L>;
        sum_into<L>(g, bias_partials + k * W);
        const std::int32_t i = k - net.inputs;
        const std::int32_t c0 = first[i], c1 = first[i + 1], ci = runs.inner[i], cs = runs.split[i];
        for (std::int32_t c = c0; c < ci; ++c)
            dot_into<L>(g, now + static_cast<std::int64_t>(sources[c]) * L, weight_partials + c * W);
        for (std::int32_t c = ci; c < cs; ++c) {
            const std::int64_t s = static_cast<std::int64_t>(sources[c]) * L;
            dot_into<L>(g, now + s, weight_partials + c * W);
            const double w = weights[c];
            double* to = delta + s;
            for (std::int64_t l = 0; l < L; ++l) to[l] = w * g[l] + to[l];
        }
        for (std::int32_t c = cs; c < c1; ++c) {
            const std::int64_t s = static_cast<std::int64_t>(sources[c]) * L;
            dot_into<L>(g, before + s, weight_partials + c * W);
            const double w = weights[c];
            double* to = carry + s;
            for (std::int64_t l = 0; l < L; ++l) to[l] = w * g[l] + to[l];
        }
    }
}

// The sweep compiled for AVX2 and for the base instruction set, as the forward pass is.
template <std::int64_t L>
[[gnu::target("avx2"), gnu::noinline]] void wide_reverse(const CompiledNetwork& net, const Runs& runs,
                                                          const double* now, const double* before, double* delta,
                                                          double* carry, double* wg, double* bg) {
    reverse_step<L>(net, runs, now, before, delta, carry, wg, bg);
}

template <std::int64_t L>
[[gnu::noinline]] void base_reverse(const CompiledNetwork& net, const Runs& runs, const double* now,
                                    const double* before, double* delta, double* carry, double* wg, double* bg) {
    reverse_step<L>(net, runs, now, before, delta, carry, wg, bg);
}

template <std::int64_t L>
void run_reverse(const CompiledNetwork& net, const Runs& runs, const double* now, const double* before, double* delta,
                 double* carry, double* wg, double* bg) {
    if (block_detail::wide_available()) wide_reverse<L>(net, runs, now, before, delta, carry, wg, bg);
    else base_reverse<L>(net, runs, now, before, delta, carry, wg, bg);
}

}  // namespace reverse_detail

// Runs the forward and reverse passes of compiled networks over grids of samples. Holds the
// node values and deltas of one block of lanes (all steps of it for a recurrent network),
// allocated once and reused from call to call.
//
// seed(s, t, outputs, stride, slopes) is called once per sample after its forward pass:
// outputs[j * stride] is output j, and it adds dLoss/doutput j to slopes[j * stride] (zero, or
// for a recurrent network the part through later steps, when it is called). The gradients are
// added to weight_gradient (one value per compiled connection) and bias_gradient (one per node;
// input nodes get nothing).
class ReversePass {
public:
    // Feed-forward: every sample (s, t) of the grid on its own, lanes taken in that order, as
    // BlockEvaluator::feed_forward takes them.
    template <class Seed>
    void feed_forward(const CompiledNetwork& net, const SampleGrid& grid, Seed&& seed, double* weight_gradient,
                      double* bias_gradient) {
        runs_.prepare(net, false);
        const std::int64_t count = grid.series * grid.steps;
        dispatch(count, [&](auto width) {
            sample_blocks<decltype(width)::value>(net, grid, seed, weight_gradient, bias_gradient);
        });
    }

    // Recurrent: the series of the grid side by side, each from zero node values, through all
    // of its steps; seed is called for every step, last step first.
    template <class Seed>
    void recurrent(const CompiledNetwork& net, const SampleGrid& grid, Seed&& seed, double* weight_gradient,
                   double* bias_gradient) {
        runs_.prepare(net, true);
        dispatch(grid.series, [&](auto width) {
            series_blocks<decltype(width)::value>(net, grid, seed, weight_gradient, bias_gradient);
        });
    }

private:
    template <std::int64_t W>
    struct width_tag {
        static constexpr std::int64_t value = W;
    };

    // The widths of BlockEvaluator: a block is paid in full, so few lanes take a narrow one.
    template <class Run>
    static void dispatch(std::int64_t lanes, Run&& run) {
        if (lanes <= 1) run(width_tag<1>{});
        else if (lanes <= 4) run(width_tag<4>{});
        else if (lanes <= 16) run(width_tag<16>{});
        else run(width_tag<block_detail::max_width>{});
    }

    // The input rows of the block; lanes past `lanes` get zeros, so that they hold finite
    // values whatever earlier blocks left (their delta is zero and must stay so).
    template <std::int64_t L>
    static void load_inputs(const CompiledNetwork& net, const SampleGrid& grid, double* values,
                            const std::int64_t* lane_series, const std::int64_t* lane_steps, std::int64_t lanes) {
        for (std::int64_t l = 0; l < lanes; ++l) {
            const char* row = grid.row(lane_series[l], lane_steps[l]);
            for (std::int32_t k = 0; k < net.inputs; ++k) values[k * L + l] = grid.value(row, k);
        }
        for (std::int64_t l = lanes; l < L; ++l)
            for (std::int32_t k = 0; k < net.inputs; ++k) values[k * L + l] = 0.0;
    }

    template <std::int64_t L>
    void start_partials(const CompiledNetwork& net) {
        constexpr std::size_t W = reverse_detail::partials<L>;
        weight_partials_.assign(net.connection_count() * W, 0.0);
        bias_partials_.assign(static_cast<std::size_t>(net.node_count) * W, 0.0);
    }

    // Adds each gradient's partial sums, folded in a fixed order, to the caller's sums.
    template <std::int64_t L>
    void fold_partials(const CompiledNetwork& net, double* wg, double* bg) const {
        constexpr std::size_t W = reverse_detail::partials<L>;
        auto fold = [](const double* p) {
            if constexpr (W == 4) return (p[0] + p[1]) + (p[2] + p[3]);
            else if constexpr (W == 1) return p[0];
            else static_assert(W == 1 || W == 4);
        };
        for (std::size_t c = 0; c < net.connection_count(); ++c) wg[c] += fold(weight_partials_.data() + c * W);
        for (std::int32_t k = net.inputs; k < net.node_count; ++k) bg[k] += fold(bias_partials_.data() + k * W);
    }

    template <std::int64_t L, class Seed>
    void sample_blocks(const CompiledNetwork& net, const SampleGrid& grid, Seed& seed, double* wg, double* bg) {
        start_partials<L>(net);
        const std::size_t size = static_cast<std::size_t>(net.node_count) * L;
        values_.assign(size, 0.0);
        delta_.resize(size);
        double* values = values_.data();
        double* delta = delta_.data();
        const std::int64_t out = static_cast<std::int64_t>(net.node_count - net.outputs) * L;
        std::int64_t lane_series[L], lane_steps[L];
        std::int64_t s = 0, t = 0, lanes = 0;
        const std::int64_t count = grid.series * grid.steps;
        for (std::int64_t done = 0; done < count; done += lanes) {
            lanes = std::min<std::int64_t>(L, count - done);
            for (std::int64_t l = 0; l < lanes; ++l) {
                lane_series[l] = s;
                lane_steps[l] = t;
                if (++t == grid.steps) t = 0, ++s;
            }
            load_inputs<L>(net, grid, values, lane_series, lane_steps, lanes);
            block_detail::run_block<L>(net, values);
            std::fill(delta, delta + size, 0.0);
            for (std::int64_t l = 0; l < lanes; ++l)
                seed(lane_series[l], lane_steps[l], values + out + l, L, delta + out + l);
            reverse_detail::run_reverse<L>(net, runs_, values, nullptr, delta, nullptr, weight_partials_.data(),
                                           bias_partials_.data());
        }
        fold_partials<L>(net, wg, bg);
    }

    template <std::int64_t L, class Seed>
    void series_blocks(const CompiledNetwork& net, const SampleGrid& grid, Seed& seed, double* wg, double* bg) {
        start_partials<L>(net);
        const std::size_t size = static_cast<std::size_t>(net.node_count) * L;
        const std::int64_t steps = grid.steps;
        // Step t's values at (t + 1) x size; the zero state before the first step at 0.
        values_.resize(size * static_cast<std::size_t>(steps + 1));
        delta_.resize(size);
        carry_.resize(size);
        const std::int64_t out = static_cast<std::int64_t>(net.node_count - net.outputs) * L;
        std::int64_t lane_series[L], lane_steps[L];
        std::int64_t lanes = 0;
        for (std::int64_t s0 = 0; s0 < grid.series; s0 += lanes) {
            lanes = std::min<std::int64_t>(L, grid.series - s0);
            for (std::int64_t l = 0; l < lanes; ++l) lane_series[l] = s0 + l;
            std::fill(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
            for (std::int64_t t = 0; t < steps; ++t) {
                double* now = values_.data() + static_cast<std::size_t>(t + 1) * size;
                std::copy_n(now - size, size, now);
                for (std::int64_t l = 0; l < lanes; ++l) lane_steps[l] = t;
                load_inputs<L>(net, grid, now, lane_series, lane_steps, lanes);
                block_detail::run_block<L>(net, now);
            }
            double* delta = delta_.data();
            double* carry = carry_.data();
            std::fill(delta, delta + size, 0.0);
            for (std::int64_t t = steps - 1; t >= 0; --t) {
                const double* now = values_.data() + static_cast<std::size_t>(t + 1) * size;
                std::fill(carry, carry + size, 0.0);
                for (std::int64_t l = 0; l < lanes; ++l) seed(s0 + l, t, now + out + l, L, delta + out + l);
                reverse_detail::run_reverse<L>(net, runs_, now, now - size, delta, carry, weight_partials_.data(),
                                               bias_partials_.data());
                std::swap(delta, carry);
            }
        }
        fold_partials<L>(net, wg, bg);
    }

    reverse_detail::Runs runs_;
    std::vector<double> values_;
    std::vector<double> delta_;
    std::vector<double> carry_;
    std::vector<double> weight_partials_;  // W per compiled connection
    std::vector<double> bias_partials_;    // W per node
};

}  // namespace corvane
