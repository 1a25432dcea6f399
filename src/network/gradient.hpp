// The reverse pass of a compiled network: the gradient of a loss with respect to every
// connection weight and every non-input bias, over a block of lanes at once.
//
// It mirrors BlockEvaluator: the same blocks of lanes (samples for a feed-forward network,
// series for a recurrent one), node-major values, the forward pass first (block_pass, so the
// outputs are exactly the evaluator's), then the nodes in reverse order. Each node gathers its
// delta dLoss/dvalue from the nodes it feeds, as the forward pass gathers its sum from its
// sources: per connection and lane one multiply-add for the delta and one for the weight's
// gradient, with the sums kept in registers. Its g = dLoss/dsum follows from its value
// (sigmoid s(1 - s), tanh 1 - t^2, relu 1 where the value is above 0, linear 1, an unknown
// code 0) and is added to its bias's gradient.
//
// A recurrent network is differentiated through time. The forward pass updates the nodes in
// order in place, so node t reads a source below t at this step and a source at or above t (t
// itself included) as the previous step left it. Every step's node values are kept; the steps
// are then walked backwards, and a node's value of one step gets its delta from the targets
// above it in the same step and from those at or below it in the next step. Each series starts
// from zero node values.
//
// What the loss is stays with the caller: a `seed` function gives dLoss/doutput for each block.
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

// The connections by source: for node s, entries out_first[s] .. out_first[s + 1] - 1, each
// the target, the compiled index and the weight of one connection, targets ascending. The
// sweep reads them, and keeps its partial sums, in this order: one pass through memory.
// Entries out_first[s] .. out_split[s] - 1 feed a target at or below s (read at the next step),
// the rest a target above s (read at this step), so the sweep picks the step once per run.
struct Runs {
    std::vector<std::int32_t> out_first;
    std::vector<std::int32_t> out_split;
    std::vector<std::int32_t> out_target;
    std::vector<std::int32_t> out_index;
    std::vector<double> out_weight;

    // Without `through_time` the connections that read the previous step (a source at or above
    // its target, only in recurrent networks) are left out: they get no gradient.
    void prepare(const CompiledNetwork& net, bool through_time) {
        const std::int32_t n = net.node_count;
        out_first.assign(static_cast<std::size_t>(n) + 1, 0);
        auto each = [&](auto use) {
            for (std::int32_t k = net.inputs; k < n; ++k)
                for (std::int32_t c = net.first[k - net.inputs]; c < net.first[k - net.inputs + 1]; ++c)
                    if (through_time || net.sources[c] < k) use(net.sources[c], k, c);
        };
        each([&](std::int32_t s, std::int32_t, std::int32_t) { ++out_first[s + 1]; });
        for (std::int32_t s = 0; s < n; ++s) out_first[s + 1] += out_first[s];
        out_target.resize(static_cast<std::size_t>(out_first[n]));
        out_index.resize(static_cast<std::size_t>(out_first[n]));
        out_weight.resize(static_cast<std::size_t>(out_first[n]));
        std::vector<std::int32_t> next(out_first.begin(), out_first.end() - 1);
        each([&](std::int32_t s, std::int32_t t, std::int32_t c) {
            out_target[next[s]] = t;
            out_weight[next[s]] = net.weights[c];
            out_index[next[s]++] = c;
        });
        out_split.resize(static_cast<std::size_t>(n));
        for (std::int32_t s = 0; s < n; ++s) {
            std::int32_t e = out_first[s];
            while (e < out_first[s + 1] && out_target[e] <= s) ++e;
            out_split[s] = e;
        }
    }
};

// The reverse sweep of one step over L lanes, node by node from the last, each node pulling
// its delta from the nodes it feeds: g = dLoss/dsum of node t is g_now for a target above the
// source (read at this step), g_next for one at or below it (the next step reads this step's
// value). `now` holds this step's node values, `seeds` dLoss/dvalue from the loss (zero but for
// the outputs); g_now receives this step's g. Every connection s -> t adds g_t x value_s to
// its weight's gradient, whichever step it reads, since value_s is this step's in both cases.
// Adds to the W partial sums of every weight's gradient (weight_partials[e * W + i] for the
// connection of entry e of `runs`) and every bias's (bias_partials[k * W + i]).
template <std::int64_t L>
[[gnu::always_inline]] inline void reverse_step(const CompiledNetwork& net, const Runs& runs, const double* now,
                                                const double* seeds, double* g_now, const double* g_next,
                                                double* weight_partials, double* bias_partials) {
    constexpr std::int64_t chunk = L < 16 ? L : 16;
    constexpr std::int64_t W = partials<L>;
    const std::int32_t* out_first = runs.out_first.data();
    const std::int32_t* out_split = runs.out_split.data();
    const std::int32_t* out_target = runs.out_target.data();
    const double* out_weight = runs.out_weight.data();
    for (std::int32_t s = net.node_count - 1; s >= 0; --s) {
        const double* v = now + static_cast<std::int64_t>(s) * L;
        const std::int32_t e0 = out_first[s], e1 = out_first[s + 1], split = out_split[s];
        if (s < net.inputs) {  // an input passes no delta on
            auto gather = [&](std::int32_t from, std::int32_t to, const double* source) {
                for (std::int32_t e = from; e < to; ++e) {
                    const double* gt = source + static_cast<std::int64_t>(out_target[e]) * L;
                    for (std::int64_t base = 0; base < L; base += chunk)
                        dot_into<chunk>(gt + base, v + base, weight_partials + e * W);
                }
            };
            gather(e0, split, g_next);
            gather(split, e1, g_now);
            continue;
        }
        double* g = g_now + static_cast<std::int64_t>(s) * L;
        const double* seed = seeds + static_cast<std::int64_t>(s) * L;
        for (std::int64_t base = 0; base < L; base += chunk) {
            double acc[chunk];
            for (std::int64_t l = 0; l < chunk; ++l) acc[l] = seed[base + l];
            // The same entries in the same order as one loop would take them: the same sums.
            auto gather = [&](std::int32_t from, std::int32_t to, const double* source) {
                for (std::int32_t e = from; e < to; ++e) {
                    const double* gt = source + static_cast<std::int64_t>(out_target[e]) * L + base;
                    const double w = out_weight[e];
                    for (std::int64_t l = 0; l < chunk; ++l) acc[l] = w * gt[l] + acc[l];
                    dot_into<chunk>(gt, v + base, weight_partials + e * W);
                }
            };
            gather(e0, split, g_next);
            gather(split, e1, g_now);
            for (std::int64_t l = 0; l < chunk; ++l) g[base + l] = acc[l];
        }
        switch (net.activations[s]) {
            case activation::sigmoid:
                for (std::int64_t l = 0; l < L; ++l) g[l] = g[l] * (v[l] * (1.0 - v[l]));
                break;
            case activation::tanh:
                for (std::int64_t l = 0; l < L; ++l) g[l] = g[l] * (1.0 - v[l] * v[l]);
                break;
            case activation::relu:
                for (std::int64_t l = 0; l < L; ++l) g[l] = v[l] > 0 ? g[l] : 0.0;
                break;
            case activation::linear:
                break;
            default:  // the node gives 0 whatever its sum
                for (std::int64_t l = 0; l < L; ++l) g[l] = 0.0;
        }
        sum_into<L>(g, bias_partials + static_cast<std::int64_t>(s) * W);
    }
}

// The sweep compiled for AVX2 and for the base instruction set, as the forward pass is.
template <std::int64_t L>
[[gnu::target("avx2"), gnu::noinline]] void wide_reverse(const CompiledNetwork& net, const Runs& runs,
                                                          const double* now, const double* seeds, double* g_now,
                                                          const double* g_next, double* wp, double* bp) {
    reverse_step<L>(net, runs, now, seeds, g_now, g_next, wp, bp);
}

template <std::int64_t L>
[[gnu::noinline]] void base_reverse(const CompiledNetwork& net, const Runs& runs, const double* now,
                                    const double* seeds, double* g_now, const double* g_next, double* wp, double* bp) {
    reverse_step<L>(net, runs, now, seeds, g_now, g_next, wp, bp);
}

template <std::int64_t L>
void run_reverse(const CompiledNetwork& net, const Runs& runs, const double* now, const double* seeds, double* g_now,
                 const double* g_next, double* wp, double* bp) {
    if (block_detail::wide_available()) wide_reverse<L>(net, runs, now, seeds, g_now, g_next, wp, bp);
    else base_reverse<L>(net, runs, now, seeds, g_now, g_next, wp, bp);
}

}  // namespace reverse_detail

// Runs the forward and reverse passes of compiled networks over grids of samples. Holds the
// node values and the g of one block of lanes (all steps of it for a recurrent network),
// allocated once and reused from call to call.
//
// seed(series, steps, lanes, outputs, stride, slopes) is called once per block after its
// forward pass, with the series and step of each of its `lanes` samples: outputs[j * stride + l]
// is output j of lane l, and it adds dLoss/doutput j of each lane to slopes[j * stride + l]
// (zero when it is called). One call per block lets the loss run as plain loops over the lanes.
// The gradients are added to weight_gradient (one value per compiled connection) and
// bias_gradient (one per node; input nodes get nothing).
class ReversePass {
public:
    // Feed-forward: every sample (s, t) of the grid on its own, lanes taken in that order, as
    // BlockEvaluator::feed_forward takes them.
    template <class Seed>
    void feed_forward(const CompiledNetwork& net, const SampleGrid& grid, Seed&& seed, double* weight_gradient,
                      double* bias_gradient) {
        runs_.prepare(net, false);
        const std::int64_t count = grid.series * grid.steps;
        block_detail::dispatch(count, [&](auto width) {
            sample_blocks<decltype(width)::value>(net, grid, seed, weight_gradient, bias_gradient);
        });
    }

    // Recurrent: the series of the grid side by side, each from zero node values, through all
    // of its steps; seed is called for every step, last step first.
    template <class Seed>
    void recurrent(const CompiledNetwork& net, const SampleGrid& grid, Seed&& seed, double* weight_gradient,
                   double* bias_gradient) {
        runs_.prepare(net, true);
        block_detail::dispatch(grid.series, [&](auto width) {
            series_blocks<decltype(width)::value>(net, grid, seed, weight_gradient, bias_gradient);
        });
    }

private:
    // The input rows of the block; lanes past `lanes` get zeros, so that they hold finite
    // values whatever earlier blocks left (their delta is zero and must stay so).
    template <std::int64_t L>
    static void load_inputs(const CompiledNetwork& net, const SampleGrid& grid, double* values,
                            const std::int64_t* lane_series, const std::int64_t* lane_steps, std::int64_t lanes) {
        block_detail::load_inputs<L>(net, grid, values, lane_series, lane_steps, lanes);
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
        for (std::size_t e = 0; e < runs_.out_index.size(); ++e)
            wg[runs_.out_index[e]] += fold(weight_partials_.data() + e * W);
        for (std::int32_t k = net.inputs; k < net.node_count; ++k) bg[k] += fold(bias_partials_.data() + k * W);
    }

    template <std::int64_t L, class Seed>
    void sample_blocks(const CompiledNetwork& net, const SampleGrid& grid, Seed& seed, double* wg, double* bg) {
        start_partials<L>(net);
        const std::size_t size = static_cast<std::size_t>(net.node_count) * L;
        values_.assign(size, 0.0);
        seeds_.assign(size, 0.0);
        g_.resize(size);
        double* values = values_.data();
        const std::int64_t out = static_cast<std::int64_t>(net.node_count - net.outputs) * L;
        double* slopes = seeds_.data() + out;
        std::int64_t lane_series[L], lane_steps[L];
        std::int64_t s = 0, t = 0, lanes = 0;
        const std::int64_t count = grid.series * grid.steps;
        for (std::int64_t done = 0; done < count; done += lanes) {
            lanes = block_detail::next_samples<L>(grid, count - done, s, t, lane_series, lane_steps);
            load_inputs<L>(net, grid, values, lane_series, lane_steps, lanes);
            block_detail::run_block<L>(net, values);
            std::fill(slopes, slopes + net.outputs * L, 0.0);
            seed(lane_series, lane_steps, lanes, values + out, L, slopes);
            // No connection of a feed-forward pass reads the next step: g_next is never read.
            reverse_detail::run_reverse<L>(net, runs_, values, seeds_.data(), g_.data(), g_.data(),
                                           weight_partials_.data(), bias_partials_.data());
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
        seeds_.assign(size, 0.0);
        g_.resize(size);
        g_next_.resize(size);
        const std::int64_t out = static_cast<std::int64_t>(net.node_count - net.outputs) * L;
        double* slopes = seeds_.data() + out;
        std::int64_t lane_series[L], lane_steps[L];
        std::int64_t lanes = 0;
        for (std::int64_t s0 = 0; s0 < grid.series; s0 += lanes) {
            lanes = std::min<std::int64_t>(L, grid.series - s0);
            std::fill(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
            for (std::int64_t t = 0; t < steps; ++t) {
                double* now = values_.data() + static_cast<std::size_t>(t + 1) * size;
                std::copy_n(now - size, size, now);
                block_detail::series_lanes<L>(s0, t, lanes, lane_series, lane_steps);
                load_inputs<L>(net, grid, now, lane_series, lane_steps, lanes);
                block_detail::run_block<L>(net, now);
            }
            // After the last step nothing reads a value: its g_next is zero.
            double* g_now = g_.data();
            double* g_next = g_next_.data();
            std::fill(g_next, g_next + size, 0.0);
            for (std::int64_t t = steps - 1; t >= 0; --t) {
                const double* now = values_.data() + static_cast<std::size_t>(t + 1) * size;
                std::fill(slopes, slopes + net.outputs * L, 0.0);
                block_detail::series_lanes<L>(s0, t, lanes, lane_series, lane_steps);
                seed(lane_series, lane_steps, lanes, now + out, L, slopes);
                reverse_detail::run_reverse<L>(net, runs_, now, seeds_.data(), g_now, g_next, weight_partials_.data(),
                                               bias_partials_.data());
                std::swap(g_now, g_next);
            }
        }
        fold_partials<L>(net, wg, bg);
    }

    reverse_detail::Runs runs_;
    std::vector<double> values_;
    std::vector<double> seeds_;   // dLoss/dvalue from the loss: zero but for the outputs
    std::vector<double> g_;       // dLoss/dsum of the step being swept
    std::vector<double> g_next_;  // the same of the step after it (recurrent)
    std::vector<double> weight_partials_;  // W per compiled connection
    std::vector<double> bias_partials_;    // W per node
};

}  // namespace corvane
