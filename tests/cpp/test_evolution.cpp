/*
 * Exercises the evolution loops: batch_count, evolve_on_dataset over batched series with optional
 * validation data, and evolve_on_function, where a score hook rates every candidate. The tests
 * check the history columns and their per-epoch lengths, that a fixed seed repeats a run, and how
 * NaN scores, interrupts, output text, consistency failures and the epoch-end hook behave. The
 * last group covers ChildLearning, which takes gradient steps on the weights of some children:
 * when it is off, at any worker count, and when steps turn non-finite.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/errors.hpp"
#include "training/config.hpp"
#include "training/evolution.hpp"
#include "training/fit.hpp"
#include "reference_forward.hpp"
#include "variation_helpers.hpp"

using namespace corvane;

namespace {

using testing_support::random_network;
using testing_support::ReferencePass;

// y = x0 - x1 on a few points: feed-forward samples are series of one sample.
std::pair<Dataset, Dataset> regression(int count) {
    // Inputs cycle with different periods, a through 0, 0.2 … 0.8 and b through 0, 1/3, 2/3, so
    // for example i = 4 gives a = 0.8, b = 1/3 and target 0.4667. Each point becomes a series of
    // one step of width 2.
    std::vector<double> x, y;
    for (int i = 0; i < count; ++i) {
        const double a = (i % 5) / 5.0, b = (i % 3) / 3.0;
        x.insert(x.end(), {a, b});
        y.push_back(a - b);
    }
    return {Dataset(count, 1, 2, x), Dataset(count, 1, 1, y)};
}

// Bit for bit equal histories (NaN included).
bool same_history(const History& a, const History& b) {
    // Values are compared with memcmp rather than ==, so two NaNs with the same bits count as
    // equal, and 0.0 and -0.0 count as different.
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].key != b[k].key || a[k].integer != b[k].integer || a[k].values.size() != b[k].values.size())
            return false;
        for (std::size_t e = 0; e < a[k].values.size(); ++e)
            if (std::memcmp(&a[k].values[e], &b[k].values[e], sizeof(double)) != 0) return false;
    }
    return true;
}

std::vector<std::string> keys(const History& history) {
    std::vector<std::string> out;
    for (const HistoryColumn& column : history) out.push_back(column.key);
    return out;
}

}  // namespace

struct BatchCase {
    std::int32_t series, batch_size, expected;
};

// Each case gives series count, batch size and the expected number of batches.
class BatchCountTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchCountTest, Count) {
    EXPECT_EQ(batch_count(GetParam().series, GetParam().batch_size), GetParam().expected);
}

// 10 series in batches of 3 need ceil(3.33) = 4 batches. A batch size of -1 or one above the
// series count gives a single batch, and 0 series give none. INT32_MAX / 2 = 1073741823.5 rounds
// up to 2^30 without overflowing.
INSTANTIATE_TEST_SUITE_P(Cases, BatchCountTest,
                         ::testing::Values(BatchCase{1000, 50, 20}, BatchCase{1000, 100, 10}, BatchCase{10, 3, 4},
                                           BatchCase{10, -1, 1}, BatchCase{10, 20, 1}, BatchCase{0, -1, 0},
                                           BatchCase{7, 7, 1}, BatchCase{(1 << 26) + 5, 2, (1 << 25) + 3},
                                           BatchCase{INT32_MAX, 2, (1 << 30)}, BatchCase{INT32_MAX, INT32_MAX, 1},
                                           BatchCase{INT32_MAX, 1, INT32_MAX}));

// Integer ceiling division gives the counts the single-precision division gave wherever that
// is exact (up to 2**24 series).
TEST(BatchCount, SameAsSinglePrecisionUpTo2To24) {
    // A fixed seed makes the 200000 draws repeatable. Odd k keeps batches at most 64, so there are
    // many batches; even k lets a batch reach the whole series count.
    Random random(77);
    for (int k = 0; k < 200000; ++k) {
        const std::int32_t series = 1 + static_cast<std::int32_t>(random.below(1 << 24));
        const std::int32_t batch = 1 + static_cast<std::int32_t>(random.below(k % 2 ? 64 : static_cast<std::uint64_t>(series)));
        // Below 2^24 every series and batch count is exact as a float, so this reference value is
        // well defined.
        const auto single = static_cast<std::int32_t>(std::ceil(static_cast<float>(series) / static_cast<float>(batch)));
        ASSERT_EQ(batch_count(series, batch), single) << series << " / " << batch;
    }
}

TEST(DatasetEvolution, HistoryKeysInOrderWithOneSlotPerEpoch) {
    auto [X, Y] = regression(12);
    EvolutionSettings settings;
    // Code 0 becomes the column "loss", and the repeated mae gets a single column. The expected
    // keys have val_ copies of the loss columns but no extra column for the two monitor codes.
    settings.loss_codes = {0, 1, 1};  // mse, then mae named twice
    settings.monitor_codes = {0, 0};
    settings.pop_size = 6;
    settings.batch_size = 5;
    settings.epochs = 3;
    settings.verbose = 0;
    // The views are passed by address as validation data, so they must stay alive for the whole
    // call.
    const DataView Xv = X.view(), Yv = Y.view();
    EvolutionResult result =
        evolve_on_dataset(random_network(2, 1, 3, false), X, Y, &Xv, &Yv, settings, EvolutionHooks{});
    EXPECT_EQ(keys(result.history), (std::vector<std::string>{"loss", "mae", "val_loss", "val_mae", "size"}));
    for (const HistoryColumn& column : result.history) {
        EXPECT_EQ(column.values.size(), 3u);
        EXPECT_EQ(column.integer, column.key == "size");
    }
    // The integer "size" column ends with the node count of the best network returned.
    EXPECT_EQ(result.history.back().values.back(), result.best.node_count);
    EXPECT_TRUE(is_valid(result.best));
}

TEST(DatasetEvolution, SingleBatchLossNeverRises) {
    // With one batch the best candidate wins both of its tournaments and is measured again on
    // the same data, so the best loss can only fall.
    auto [X, Y] = regression(20);
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.pop_size = 10;
    settings.epochs = 25;
    settings.verbose = 0;
    // Null pointers mean no validation data; with the default batch size the 20 points form one
    // batch.
    EvolutionResult result = evolve_on_dataset(random_network(2, 1, 4, false), X, Y, nullptr, nullptr, settings, {});
    const std::vector<double>& loss = result.history[0].values;
    for (std::size_t e = 1; e < loss.size(); ++e) EXPECT_LE(loss[e], loss[e - 1]);
    Network best = result.best;
    // Measuring the returned best on the whole set gives the last recorded loss, so the column
    // holds the best network's loss.
    EXPECT_DOUBLE_EQ(dataset_losses(best, X, Y, {0})[0], loss.back());
}

// Several batches per epoch, so the shuffles, pairings, mutations and tournaments of every
// generation all draw; with a validation set and a monitor column.
EvolutionResult dataset_run(std::uint64_t seed, bool recurrent) {
    // 15 series in batches of 4 make ceil(3.75) = 4 batches per epoch.
    auto [X, Y] = regression(15);
    EvolutionSettings settings;
    settings.loss_codes = {0, 1};
    settings.monitor_codes = {0};
    settings.pop_size = 8;
    settings.batch_size = 4;
    settings.epochs = 12;
    settings.verbose = 0;
    settings.seed = seed;
    const DataView Xv = X.view(), Yv = Y.view();
    return evolve_on_dataset(random_network(2, 1, 4, recurrent), X, Y, &Xv, &Yv, settings, {});
}

class SeededDatasetEvolution : public ::testing::TestWithParam<bool> {};

TEST_P(SeededDatasetEvolution, SameSeedRepeatsTheRunAnotherSeedDoesNot) {
    const EvolutionResult a = dataset_run(1234, GetParam());
    const EvolutionResult b = dataset_run(1234, GetParam());
    // The same seed must give the same best network and a bit-identical history; seed 1235 must
    // give a different history.
    EXPECT_EQ(a.best, b.best);
    EXPECT_TRUE(same_history(a.history, b.history));
    const EvolutionResult c = dataset_run(1235, GetParam());
    EXPECT_FALSE(same_history(a.history, c.history));
}

INSTANTIATE_TEST_SUITE_P(Modes, SeededDatasetEvolution, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Recurrent" : "FeedForward"); });

TEST(DatasetEvolution, ZeroEpochsGiveAnUnchangedCloneAndEmptyHistory) {
    auto [X, Y] = regression(4);
    const Network start = random_network(2, 1, 4, true);
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.epochs = 0;
    settings.pop_size = 3;
    EvolutionResult result = evolve_on_dataset(start, X, Y, nullptr, nullptr, settings, {});
    // With no epochs the returned best equals the start network.
    EXPECT_TRUE(result.best == start);
    // Only one column is present, and it holds no values.
    ASSERT_EQ(result.history.size(), 1u);
    EXPECT_TRUE(result.history[0].values.empty());
}

TEST(DatasetEvolution, InterruptStopsTheRun) {
    auto [X, Y] = regression(4);
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.epochs = 5;
    settings.pop_size = 3;
    settings.verbose = 0;
    int calls = 0;
    EvolutionHooks hooks;
    // The hook throws on its third call; the run must let that exception through and make no
    // further call.
    hooks.check_interrupt = [&] {
        if (++calls == 3) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(evolve_on_dataset(random_network(2, 1, 3, false), X, Y, nullptr, nullptr, settings, hooks),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
}

TEST(DatasetEvolution, RecurrentManyToOneRuns) {
    std::vector<double> x, y;
    for (int s = 0; s < 6; ++s) {
        // Six series of three steps with one value each are compared against one-step targets,
        // which makes the run many-to-one.
        x.insert(x.end(), {1.0 * s, 0.5, -1.0});
        y.push_back(0.1 * s);
    }
    const Dataset X(6, 3, 1, x), Y(6, 1, 1, y);
    EvolutionSettings settings;
    // The target for s = 0 is 0, so the mape column relies on a zero target costing a large but
    // finite loss, as the dataset tests show (1e12 for target 0, prediction 1).
    settings.loss_codes = {0, 2};
    settings.pop_size = 8;
    settings.epochs = 40;
    settings.batch_size = 2;
    settings.verbose = 0;
    EvolutionResult result = evolve_on_dataset(random_network(1, 1, 3, true), X, Y, nullptr, nullptr, settings, {});
    EXPECT_TRUE(is_valid(result.best));
    for (double v : result.history[0].values) EXPECT_TRUE(std::isfinite(v));
}

// The score hook receives twice pop_size candidates each epoch, here 10. If every score is NaN,
// every recorded loss is NaN too.
TEST(FunctionEvolution, CandidatesComeTwicePopSizeAndAllNanRecordsNan) {
    EvolutionSettings settings;
    settings.pop_size = 5;
    settings.epochs = 3;
    settings.verbose = 0;
    std::vector<std::size_t> seen;
    EvolutionHooks hooks;
    hooks.score = [&](Population& candidates) {
        seen.push_back(candidates.size());
        return std::vector<LossList>(candidates.size(), LossList{std::nan("")});
    };
    EvolutionResult result = evolve_on_function(random_network(2, 1, 3, false), settings, hooks);
    EXPECT_EQ(seen, (std::vector<std::size_t>{10, 10, 10}));
    ASSERT_EQ(result.history.size(), 1u);
    for (double v : result.history[0].values) EXPECT_TRUE(std::isnan(v));
}

TEST(FunctionEvolution, NanScoresNeverBeatNumbers) {
    EvolutionSettings settings;
    settings.pop_size = 6;
    settings.epochs = 10;
    settings.verbose = 0;
    EvolutionHooks hooks;
    hooks.score = [](Population& candidates) {
        std::vector<LossList> scores;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            scores.push_back({i % 2 == 0 ? std::nan("") : static_cast<double>(candidates[i].node_count)});
        return scores;
    };
    EvolutionResult result = evolve_on_function(random_network(2, 1, 3, false), settings, hooks);
    for (double v : result.history[0].values) EXPECT_FALSE(std::isnan(v));
}

TEST(FunctionEvolution, RecurrentCandidatesAreScoredAndValidationIsRecorded) {
    EvolutionSettings settings;
    settings.pop_size = 4;
    settings.epochs = 30;
    settings.verbose = 0;
    settings.monitor_codes = {0};
    EvolutionHooks hooks;
    hooks.score = [](Population& candidates) {
        std::vector<LossList> scores;
        for (const Network& candidate : candidates) {
            // ReferencePass evaluates the candidate from a cleared recurrent state, so each score
            // depends on the network alone.
            ReferencePass pass(candidate);  // from a cleared state, as a genome starts
            const double out = pass.forward({1.0, 2.0})[0];
            scores.push_back({std::abs(out - 0.25)});
        }
        return scores;
    };
    // validate returns the node count, so the val_loss column should match the size column value
    // for value.
    hooks.validate = [](const Network& best) { return static_cast<double>(best.node_count); };
    EvolutionResult result = evolve_on_function(random_network(2, 1, 4, true), settings, hooks);
    EXPECT_EQ(keys(result.history), (std::vector<std::string>{"loss", "val_loss", "size"}));
    EXPECT_EQ(result.history[1].values, result.history[2].values);
    const std::vector<double>& loss = result.history[0].values;
    // The best network's loss never rises from one epoch to the next.
    for (std::size_t e = 1; e < loss.size(); ++e) EXPECT_LE(loss[e], loss[e - 1]);
}

// The score of a candidate depends on its network only, as a user's deterministic function would.
EvolutionHooks network_scores(std::vector<std::vector<double>>* seen = nullptr) {
    // The score is |out - 0.3| + 0.001 × node count, so of two equally accurate networks the
    // smaller one scores lower. When seen is given, it gets each epoch's scores in candidate
    // order, and validate reports the connection count.
    EvolutionHooks hooks;
    hooks.score = [seen](Population& candidates) {
        std::vector<LossList> scores;
        std::vector<double> epoch;
        for (const Network& candidate : candidates) {
            const double out = ReferencePass(candidate).forward({0.5, -0.25})[0];
            scores.push_back({std::abs(out - 0.3) + 0.001 * candidate.node_count});
            epoch.push_back(scores.back()[0]);
        }
        if (seen) seen->push_back(epoch);
        return scores;
    };
    hooks.validate = [](const Network& best) { return static_cast<double>(best.connection_count()); };
    return hooks;
}

EvolutionResult function_run(std::uint64_t seed, std::vector<std::vector<double>>* seen = nullptr) {
    EvolutionSettings settings;
    settings.pop_size = 7;
    settings.epochs = 15;
    settings.verbose = 0;
    settings.monitor_codes = {0};
    settings.seed = seed;
    return evolve_on_function(random_network(2, 1, 4, false), settings, network_scores(seen));
}

// Same seed: the same candidates in the same order every epoch, the same history and best.
TEST(FunctionEvolution, SameSeedRepeatsTheRunAnotherSeedDoesNot) {
    std::vector<std::vector<double>> seen_a, seen_b, seen_c;
    const EvolutionResult a = function_run(99, &seen_a);
    const EvolutionResult b = function_run(99, &seen_b);
    EXPECT_EQ(a.best, b.best);
    EXPECT_TRUE(same_history(a.history, b.history));
    // Equal per-epoch score lists show the candidates come in the same order, not just that the
    // results match.
    EXPECT_EQ(seen_a, seen_b);
    const EvolutionResult c = function_run(100, &seen_c);
    EXPECT_NE(seen_a, seen_c);
}

TEST(FunctionEvolution, TooFewScoresAreRefused) {
    EvolutionSettings settings;
    settings.pop_size = 3;
    settings.epochs = 1;
    settings.verbose = 0;
    EvolutionHooks hooks;
    // With pop_size 3 the hook gets 6 candidates but returns 5 rows, and the error message must
    // state both counts.
    hooks.score = [](Population& candidates) { return std::vector<LossList>(candidates.size() - 1, LossList{1.0}); };
    try {
        evolve_on_function(random_network(1, 1, 2, false), settings, hooks);
        FAIL() << "expected value_error";
    } catch (const value_error& error) {
        EXPECT_STREQ(error.what(), "Expected the result of train_func to have one row per genome (6), got 5.");
    }
}

// ---- output ----

TEST(Output, EveryLineGoesToTheHookAndNothingToStandardOutput) {
    auto [X, Y] = regression(30);
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.pop_size = 4;
    // 10% of 30 samples is 3, and a batch size of 2 is below that, so the warning must come first.
    settings.batch_size = 2;  // below a tenth of the samples: the warning comes first
    settings.epochs = 1;
    settings.verbose = 2;
    EvolutionHooks hooks;
    std::string out;
    hooks.output = [&](std::string_view text) { out += text; };
    // Capturing stdout proves that all text, warning and progress alike, reaches only the output
    // hook.
    testing::internal::CaptureStdout();
    evolve_on_dataset(random_network(2, 1, 3, false), X, Y, nullptr, nullptr, settings, hooks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.rfind("WARNING! The batch size is less than 10% the number of samples", 0), 0u) << out;
    // The progress line starts with a carriage return, so later updates overwrite it.
    EXPECT_NE(out.find("\rEpoch 1/1 - "), std::string::npos) << out;
}

TEST(Output, AFailedConsistencyCheckWritesItsMessageLastBeforeTheError) {
    // A start network that evolution refuses is refused up front; so the scoring hook breaks
    // every candidate instead (node 1 then feeds nothing): breeding warns, and mutations and
    // crossovers of them fail their checks.
    const Network sound =
        testing_support::build_network(2, 1, 4, false, {{0, 3, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}});
    EvolutionSettings settings;
    settings.pop_size = 20;
    settings.epochs = 5;
    settings.verbose = 0;
    EvolutionHooks hooks;
    std::string out;
    hooks.output = [&](std::string_view text) { out += text; };
    hooks.score = [](Population& candidates) {
        for (Network& candidate : candidates)
            for (std::int32_t t = 0; t < candidate.node_count; ++t) candidate.clear_connection(1, t);
        return std::vector<LossList>(candidates.size(), LossList{1.0});
    };
    testing::internal::CaptureStdout();
    try {
        evolve_on_function(sound, settings, hooks);
        FAIL() << "expected consistency_error";
    } catch (const consistency_error& error) {
        // The error's message plus a newline must be the very last text written to the hook.
        const std::string line = std::string(error.what()) + "\n";
        ASSERT_GE(out.size(), line.size());
        EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The epoch-end hook, for both loops: it sees every epoch once its values are recorded, and
// asking to stop ends the run after that epoch with that epoch's best network.
struct EpochEndCase {
    // Each case pairs a name with a function that runs one of the two loops, so both tests cover
    // both loops.
    const char* name;
    std::function<EvolutionResult(const EvolutionSettings&, const EvolutionHooks&)> run;
};

class EpochEndTest : public ::testing::TestWithParam<EpochEndCase> {};

TEST_P(EpochEndTest, SeesEveryEpochAndStopsAfterTheOneThatAsks) {
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.monitor_codes = {0};
    settings.pop_size = 5;
    // With 1000 epochs, only the hook's request to stop can end the run early.
    settings.epochs = 1000;
    settings.verbose = 0;
    settings.seed = 7;
    EvolutionHooks hooks = network_scores();
    std::vector<std::int32_t> epochs;
    Network last;
    hooks.epoch_end = [&](std::int32_t epoch, const History& history, const Network& best) {
        epochs.push_back(epoch);
        // Each column has grown by this epoch's value before the hook runs, so its length equals
        // the number of calls so far.
        for (const HistoryColumn& column : history) EXPECT_EQ(column.values.size(), epochs.size()) << column.key;
        EXPECT_EQ(history.back().values.back(), best.node_count);  // the size column is this network's
        last = best;
        // Epochs count from 0, so returning true at epoch 3 stops the run after four epochs.
        return epoch == 3;
    };
    const EvolutionResult result = GetParam().run(settings, hooks);
    EXPECT_EQ(epochs, (std::vector<std::int32_t>{0, 1, 2, 3}));
    // The result's best is the network the hook saw last.
    EXPECT_EQ(result.best, last);
    for (const HistoryColumn& column : result.history) EXPECT_EQ(column.values.size(), 4u) << column.key;
}

TEST_P(EpochEndTest, WhatTheHookThrowsEndsTheRun) {
    EvolutionSettings settings;
    settings.loss_codes = {0};
    settings.pop_size = 3;
    settings.epochs = 10;
    settings.verbose = 0;
    EvolutionHooks hooks = network_scores();
    int calls = 0;
    hooks.epoch_end = [&](std::int32_t, const History&, const Network&) -> bool {
        // An exception from the hook on its second call ends the run, and no further calls follow.
        if (++calls == 2) throw std::runtime_error("stop here");
        return false;
    };
    EXPECT_THROW(GetParam().run(settings, hooks), std::runtime_error);
    EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, EpochEndTest,
    ::testing::Values(
        EpochEndCase{"Dataset",
                     [](const EvolutionSettings& settings, const EvolutionHooks& hooks) {
                         auto [X, Y] = regression(12);
                         // Only the dataset loop takes a batch size: 12 series in batches of 5
                         // make three batches.
                         EvolutionSettings batches = settings;
                         batches.batch_size = 5;
                         return evolve_on_dataset(random_network(2, 1, 4, false), X, Y, nullptr, nullptr, batches,
                                                  hooks);
                     }},
        EpochEndCase{"Function",
                     [](const EvolutionSettings& settings, const EvolutionHooks& hooks) {
                         return evolve_on_function(random_network(2, 1, 4, false), settings, hooks);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Learning children: Lamarckian gradient steps inside dataset evolution.

namespace {

VariationSettings learn(std::int32_t steps, double rate, double share) {
    // Arguments in order: the number of gradient steps, their rate, and the share of children that
    // learn.
    VariationSettings variation;
    variation.learn_steps = steps;
    variation.learn_rate = rate;
    variation.learn_share = share;
    return variation;
}

EvolutionResult learning_run(const VariationSettings& variation, bool recurrent, std::int32_t workers = 1) {
    // The fixed seed, 15 points in batches of 4, and a network with five hidden nodes are the same
    // for every setting compared; only the variation and the worker count change.
    auto [X, Y] = regression(15);
    EvolutionSettings settings;
    settings.loss_codes = {0, 1};
    settings.pop_size = 8;
    settings.batch_size = 4;
    settings.epochs = 6;
    settings.verbose = 0;
    settings.seed = 99;
    settings.workers = workers;
    settings.variation = variation;
    return evolve_on_dataset(random_network(2, 1, 5, recurrent), X, Y, nullptr, nullptr, settings, {});
}

bool same_structure(const Network& a, const Network& b) {
    // Compares the shape, the activations and which connections exist, but not weights or biases,
    // so learning may change values without failing this check.
    if (a.node_count != b.node_count || a.inputs != b.inputs || a.outputs != b.outputs ||
        a.recurrent != b.recurrent || a.activations != b.activations)
        return false;
    for (std::int32_t s = 0; s < a.node_count; ++s)
        for (std::int32_t t = 0; t < a.node_count; ++t)
            if (a.has_connection(s, t) != b.has_connection(s, t)) return false;
    return true;
}

// Candidates lined up as evolve lines them up: parent, child, parent, child, ...
Population candidates_of(std::int32_t pairs, bool recurrent) {
    Population candidates;
    for (std::int32_t j = 0; j < 2 * pairs; ++j) {
        // The last argument varies per candidate, and hidden counts cycle 4, 5, 6. Every non-input
        // node is set to tanh.
        Network net = random_network(2, 1, 4 + j % 3, recurrent, 40 + j);
        for (std::int32_t k = net.inputs; k < net.node_count; ++k) net.activations[k] = activation::tanh;
        candidates.push_back(net);
    }
    return candidates;
}

}  // namespace

// Every one of the three settings at its Alpha value (0) turns learning off: the run is the
// run without learning, bit for bit; with all three above 0 it is another run.
TEST(ChildLearning, AnySettingAtZeroGivesTheRunWithoutLearning) {
    for (const bool recurrent : {false, true}) {
        const EvolutionResult plain = learning_run({}, recurrent);
        // Each of these three settings has exactly one of steps, rate and share at zero.
        for (const VariationSettings& off : {learn(0, 0.05, 1.0), learn(5, 0.0, 1.0), learn(5, 0.05, 0.0)}) {
            const EvolutionResult run = learning_run(off, recurrent);
            EXPECT_TRUE(run.best == plain.best) << recurrent;
            EXPECT_TRUE(same_history(run.history, plain.history)) << recurrent;
        }
        const EvolutionResult learned = learning_run(learn(5, 0.05, 1.0), recurrent);
        EXPECT_FALSE(same_history(learned.history, plain.history)) << recurrent;
    }
}

TEST(ChildLearning, LearningChildrenLowerTheirBatchLossAndKeepTheirStructure) {
    for (const bool recurrent : {false, true}) {
        auto [X, Y] = regression(15);
        const DataView x = X.view(), y = Y.view();
        const Population before = candidates_of(6, recurrent);
        Population after = before;
        ChildLearning learning(learn(10, 0.02, 0.5));
        // A share of 0.5 of 6 children gives 3 learners.
        ASSERT_EQ(learning.learners(6), 3u);
        learning.learn(after, x, y, loss::mse, run_in_order);
        for (std::size_t j = 0; j < before.size(); ++j) {
            Network old = before[j], now = after[j];
            EXPECT_TRUE(same_structure(old, now)) << j;
            // Children sit at odd positions, and only the first three (positions 1, 3 and 5)
            // learn. Parents and the other children must come back unchanged.
            const bool learns = j % 2 == 1 && j / 2 < 3;
            if (!learns) {
                EXPECT_TRUE(old == now) << j;
                continue;
            }
            EXPECT_LT(dataset_losses(now, x, y, {loss::mse})[0], dataset_losses(old, x, y, {loss::mse})[0])
                << j << " recurrent " << recurrent;
        }
    }
}

TEST(ChildLearning, HowManyChildrenLearn) {
    EXPECT_EQ(ChildLearning(learn(1, 0.1, 1.0)).learners(10), 10u);
    // 0.25 × 10 = 2.5 rounds up to 3.
    EXPECT_EQ(ChildLearning(learn(1, 0.1, 0.25)).learners(10), 3u);  // 2.5 rounds up
    EXPECT_EQ(ChildLearning(learn(1, 0.1, 0.01)).learners(10), 1u);  // any share: at least one
    // 0.3 × 10 comes out as 3.0000000000000004 in doubles, yet the count is still 3, where a plain
    // ceiling would give 4.
    EXPECT_EQ(ChildLearning(learn(1, 0.1, 0.3)).learners(10), 3u);   // 3.0000000000000004
    EXPECT_EQ(ChildLearning(learn(0, 0.1, 1.0)).learners(10), 0u);
    EXPECT_EQ(ChildLearning(learn(1, 0.1, 1.0)).learners(0), 0u);
}

// A child whose every step would leave the finite numbers keeps its weights.
TEST(ChildLearning, NonFiniteStepsLeaveTheChildAsItWas) {
    auto [X, finite] = regression(15);
    std::vector<double> targets = finite.values();
    // An infinite target makes the mse of every batch containing it non-finite.
    targets[3] = std::numeric_limits<double>::infinity();
    const Dataset Y(15, 1, 1, targets);
    Population candidates = candidates_of(2, false);
    const Population before = candidates;
    ChildLearning learning(learn(4, 0.05, 1.0));
    learning.learn(candidates, X.view(), Y.view(), loss::mse, run_in_order);
    // With share 1.0 every child would learn, yet parents and children alike must equal their
    // starting copies.
    for (std::size_t j = 0; j < before.size(); ++j) EXPECT_TRUE(candidates[j] == before[j]) << j;
}

TEST(ChildLearning, SameRunForEveryWorkerCount) {
    for (const bool recurrent : {false, true}) {
        const EvolutionResult alone = learning_run(learn(4, 0.05, 0.5), recurrent, 1);
        for (const std::int32_t workers : {2, 3}) {
            // Runs with 2 or 3 workers must match the single-worker run bit for bit, both in the
            // best network and in the history.
            const EvolutionResult run = learning_run(learn(4, 0.05, 0.5), recurrent, workers);
            EXPECT_TRUE(run.best == alone.best) << workers;
            EXPECT_TRUE(same_history(run.history, alone.history)) << workers;
        }
    }
}
