#include "training/evolution.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "base/errors.hpp"
#include "random/random.hpp"
#include "training/config.hpp"
#include "training/fit.hpp"
#include "training/pool.hpp"
#include "training/progress.hpp"
#include "variation/mutation.hpp"
#include "variation/weight_search.hpp"

namespace corvane {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

const char* const small_batch_warning =
    "WARNING! The batch size is less than 10% the number of samples in your dataset. If the dataset is highly "
    "nonlinear, individual batches may not represent your dataset correctly and the loss can be extremely "
    "underestimated. Make sure to use a validation set to monitor the actual loss closely.\n";

// Adds `key`, or finds the column already holding it (a metric named twice keeps the position
// of its first key and takes the later values, which are equal). Columns grow by one value per
// epoch as the run goes: a run of 2**31 - 1 epochs that is stopped early costs only its epochs.
std::size_t column(History& history, const std::string& key, bool integer = false) {
    for (std::size_t i = 0; i < history.size(); ++i)
        if (history[i].key == key) return i;
    history.push_back({key, {}, integer});
    return history.size() - 1;
}

// Appends one epoch's value to a column; a metric named twice writes its column once per epoch.
void record(History& history, std::size_t column, std::int32_t epoch, double value) {
    std::vector<double>& values = history[column].values;
    if (values.size() <= static_cast<std::size_t>(epoch)) values.push_back(value);
    else values[epoch] = value;
}

// Runs a variation step; a failed consistency check writes its message as a line to `output`
// before the error goes on (from whichever thread it came: the pool rethrows it here).
template <class Step>
auto reporting_failed_checks(const Output& output, Step step) {
    try {
        return step();
    } catch (const consistency_error& error) {
        output(std::string(error.what()) + "\n");
        throw;
    }
}

// Breeds the children of `population`, mutates them, and lines up the candidates:
// population[0], children[0], population[1], children[1], ... Only the pop_size children that
// are lined up are built and mutated.
Population next_candidates(Population& population, const std::vector<double>& parent_losses, std::uint64_t seed,
                           std::uint64_t generation, const ParallelFor& each, const Output& output,
                           const VariationSettings& variation) {
    if (has_broken_member(population)) output("One of networks already broken.\n");
    Population children = reporting_failed_checks(
        output, [&] { return breed(population, parent_losses, seed, generation, population.size(), each, variation); });
    reporting_failed_checks(output, [&] { mutate_children(children, seed, generation, each, variation); });
    Population candidates;
    candidates.reserve(population.size() * 2);
    for (std::size_t j = 0; j < population.size(); ++j) {
        candidates.push_back(std::move(population[j]));
        candidates.push_back(std::move(children[j]));
    }
    return candidates;
}

// The next population: pop_size tournament winners, or with a weight search the pop_size best
// candidates after the search has learned from all of them.
Selection select_next(Population&& candidates, const std::vector<LossList>& losses,
                      const EvolutionSettings& settings, std::uint64_t generation, const ParallelFor& each,
                      std::optional<CmaSearch>& search) {
    if (search) {
        search->tell(candidates, losses);
        return best_select(candidates, losses, settings.pop_size, each);
    }
    Random tournaments = stream(settings.seed, stream_kind::selection, generation, 0);
    return tournament_select(std::move(candidates), losses, settings.pop_size, tournaments, each,
                             settings.variation.tournament_size);
}

// The position of the member with the lowest first loss strictly below the largest finite
// double (ties keep the earlier one), or -1 when there is none (every loss NaN or infinite).
std::int32_t best_member(const std::vector<LossList>& losses, double& minimum) {
    minimum = DBL_MAX;
    std::int32_t best = -1;
    for (std::size_t j = 0; j < losses.size(); ++j) {
        if (losses[j][0] < minimum) {
            minimum = losses[j][0];
            best = static_cast<std::int32_t>(j);
        }
    }
    return best;
}

// The fitness function must give every candidate a loss.
void check_scores(const std::vector<LossList>& scores, std::size_t candidates) {
    if (scores.size() < candidates)
        throw value_error("Expected the result of train_func to have one row per genome (" +
                          std::to_string(candidates) + "), got " + std::to_string(scores.size()) + ".");
    for (std::size_t i = 0; i < candidates; ++i)
        if (scores[i].empty()) throw value_error("Expected the result of train_func to hold a loss for every genome.");
}

// How often a long generation looks for a pending interrupt between its tasks.
constexpr std::chrono::milliseconds interrupt_poll_interval{20};

// The start network as evolution can take it, with the same predictions: connections the pass
// of its mode never reads are dropped (those into an input; in feed-forward mode those from a
// node to itself or to an earlier node, which a model switched from recurrent keeps), and
// hidden nodes that then feed no other node are removed (they reach no output). A network that
// is still not one the operators keep sound is refused here, before any work, instead of
// failing a consistency check in the middle of the run.
Network evolvable(const Network& start) {
    Network network = start;
    const std::int32_t I = network.inputs;
    {
        std::size_t kept = 0;
        for (std::size_t c = 0; c < network.keys.size(); ++c) {
            const std::int32_t s = network.source(c), t = network.target(c);
            if (t < I || (!network.recurrent && s >= t)) continue;
            network.keys[kept] = network.keys[c];
            network.weights[kept] = network.weights[c];
            ++kept;
        }
        network.keys.resize(kept);
        network.weights.resize(kept);
    }
    // Whether h feeds a non-input node other than itself.
    auto feeds_another = [&](std::int32_t h) {
        for (std::size_t c = network.row_begin(h); c < network.keys.size() && network.source(c) == h; ++c)
            if (network.target(c) >= I && network.target(c) != h) return true;
        return false;
    };
    for (bool removed = true; removed;) {
        removed = false;
        for (std::int32_t h = network.node_count - network.outputs - 1; h >= I; --h) {
            if (!feeds_another(h)) {
                network.erase_node(h);
                removed = true;
            }
        }
    }
    const std::int32_t n = network.node_count;
    if (const std::size_t c = network.row_begin(n - network.outputs); c < network.keys.size())
        throw value_error("This network cannot be evolved: the connection " + std::to_string(network.source(c)) +
                          " -> " + std::to_string(network.target(c)) +
                          " starts at an output node, which evolution does not keep.");
    std::vector<char> fed(static_cast<std::size_t>(n), 0), feeds(static_cast<std::size_t>(n), 0);
    for (std::size_t c = 0; c < network.keys.size(); ++c) {
        const std::int32_t s = network.source(c), t = network.target(c);
        if (s == t) continue;
        fed[t] = 1;
        if (t >= I) feeds[s] = 1;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (!(feeds[i] || i >= n - network.outputs))
            throw value_error("This network cannot be evolved: input node " + std::to_string(i) +
                              " feeds no other node.");
        if (!(fed[i] || i < I))
            throw value_error("This network cannot be evolved: node " + std::to_string(i) +
                              " is fed by no other node.");
    }
    return network;
}

// No generation has more tasks than candidates: more threads would only wait.
std::int32_t thread_count(const EvolutionSettings& settings) {
    const std::int64_t most = 2 * static_cast<std::int64_t>(std::max(settings.pop_size, 1));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(settings.workers, 1, most));
}

// With weight_search 'cma' the run samples 2 x pop_size candidates around the start network
// (with the outputs' activation the settings ask for) each generation instead of breeding them,
// and keeps the pop_size best.
std::optional<CmaSearch> weight_search(const Network& start, const EvolutionSettings& settings) {
    if (settings.variation.weight_search != WeightSearch::cma) return std::nullopt;
    Network structure = evolvable(start);
    fix_output_activation(structure, settings.variation);
    return CmaSearch(structure, 2 * static_cast<std::size_t>(std::max(settings.pop_size, 1)),
                     settings.variation.search_step, settings.variation.search_growth,
                     settings.variation.search_active);
}

// The first population: bred from the start network, or with a weight search its structure
// alone (the search makes every candidate).
Population first_population(const Network& start, const EvolutionSettings& settings, const ParallelFor& each,
                            const Output& output, const std::optional<CmaSearch>& search) {
    if (search) return Population{search->structure()};
    return reporting_failed_checks(
        output, [&] { return seed_population(evolvable(start), settings.pop_size, settings.seed, each, settings.variation); });
}

}  // namespace

DatasetHistory::DatasetHistory(const std::vector<std::int32_t>& codes, bool validation, bool monitor)
    : validated_(validation), monitor_(monitor) {
    train_.push_back(column(history, "loss"));
    for (std::size_t k = 1; k < codes.size(); ++k) train_.push_back(column(history, std::string(loss_name(codes[k]))));
    if (validation) {
        validation_.push_back(column(history, "val_loss"));
        for (std::size_t k = 1; k < codes.size(); ++k)
            validation_.push_back(column(history, "val_" + std::string(loss_name(codes[k]))));
    }
    if (monitor) size_ = column(history, "size", true);
}

void DatasetHistory::record_epoch(std::int32_t epoch, const std::vector<double>& train,
                                  const std::vector<double>& validation, std::int32_t size) {
    for (std::size_t k = 0; k < train_.size(); ++k) {
        record(history, train_[k], epoch, train[k]);
        if (validated_) record(history, validation_[k], epoch, validation[k]);
    }
    if (monitor_) record(history, size_, epoch, size);
}

void shuffle_series(Dataset& X, Dataset& Y, std::uint64_t seed, std::int32_t epoch) {
    // One permutation of the series for both datasets, so that pairs stay together.
    Random order = stream(seed, stream_kind::shuffle, static_cast<std::uint64_t>(epoch), 0);
    const std::vector<std::size_t> perm = random_permutation(static_cast<std::size_t>(X.series()), order);
    X.permute_series(perm);
    Y.permute_series(perm);
}

std::int32_t batch_count(std::int32_t series, std::int32_t batch_size) {
    const std::int32_t B = batch_size == -1 ? series : batch_size;
    if (series <= 0 || B <= 0) return 0;
    // Integer ceiling division: exact for every count (single precision, used before, is exact
    // only up to 2**24 series and gave the same counts there).
    return static_cast<std::int32_t>((static_cast<std::int64_t>(series) + B - 1) / B);
}

EvolutionResult evolve_on_dataset(const Network& start, Dataset X, Dataset Y, const DataView* Xv, const DataView* Yv,
                                  const EvolutionSettings& settings, const EvolutionHooks& hooks) {
    const std::vector<std::int32_t>& codes = settings.loss_codes;
    const std::size_t code_count = codes.size();
    const std::int32_t n = static_cast<std::int32_t>(X.series());
    const std::int32_t B = settings.batch_size == -1 ? n : settings.batch_size;
    if (settings.batch_size != -1 && static_cast<double>(B) < 0.1 * static_cast<double>(n)) {
        hooks.output(small_batch_warning);
    }
    const bool validation = Xv != nullptr && Yv != nullptr;
    const std::int32_t epochs = settings.epochs;

    DatasetHistory columns(codes, validation, !settings.monitor_codes.empty());

    WorkerPool pool(thread_count(settings));
    pool.set_poll(hooks.check_interrupt, interrupt_poll_interval);
    const ParallelFor each = [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.run(count, task);
    };
    std::vector<LossList> losses(static_cast<std::size_t>(settings.pop_size), LossList(code_count, 0.0));
    check_variation(settings.variation);
    std::optional<CmaSearch> search = weight_search(start, settings);
    Population population = first_population(start, settings, each, hooks.output, search);
    losses.resize(population.size(), LossList(code_count, 0.0));
    Network best_network = population[0];
    std::int32_t best_index = -1;
    // The series range the best member was last measured on, and the state that left.
    std::size_t best_lo = 0, best_hi = 0;
    std::vector<double> best_state;
    std::uint64_t generation = 0;
    const std::int32_t nb = batch_count(n, settings.batch_size);
    std::vector<double> parent_losses(population.size());
    ChildLearning learning(settings.variation);
    const bool learn = learning.on();

    for (std::int32_t e = 0; e < epochs; ++e) {
        const std::int64_t t0 = monotonic_ns();
        if (nb > 1) shuffle_series(X, Y, settings.seed, e);
        std::vector<double> sums(code_count, 0.0);
        double size_sum = 0;
        for (std::int32_t u = 0; u < nb; ++u) {
            hooks.check_interrupt();
            const std::size_t lo = static_cast<std::size_t>(u) * B;
            const std::size_t hi = std::min<std::size_t>(n, static_cast<std::size_t>(u + 1) * B);
            Population candidates;
            if (search) {
                candidates = search->ask(settings.seed, generation, each);
            } else {
                for (std::size_t j = 0; j < population.size(); ++j) parent_losses[j] = losses[j][0];
                candidates = next_candidates(population, parent_losses, settings.seed, generation, each, hooks.output,
                                             settings.variation);
            }
            if (learn) {
                const DataView x = X.view().series_range(lo, hi), y = Y.view().series_range(lo, hi);
                learning.learn(candidates, x, y, codes[0], each);
            }
            // A few chunks per thread: the threads share the work when members differ in size.
            const std::vector<LossList> measured =
                population_losses(candidates, X, Y, lo, hi, codes, each, 4 * static_cast<std::size_t>(pool.size()));
            Selection selection = select_next(std::move(candidates), measured, settings, generation, each, search);
            ++generation;
            population = std::move(selection.members);
            losses = std::move(selection.member_losses);
            double minimum = 0;
            const std::int32_t found = best_member(losses, minimum);
            if (found >= 0) {
                best_network = population[found];
                best_index = found;
                best_lo = lo;
                best_hi = hi;
            }
            size_sum += best_network.node_count;
            // Before any best member exists the batch has no defined values.
            for (std::size_t k = 0; k < code_count; ++k) sums[k] += best_index >= 0 ? losses[best_index][k] : nan_value;
            if (u < nb - 1)
                print_epoch_progress(hooks.output, settings.verbose, settings.monitor_codes,
                                     static_cast<int>(size_sum / (u + 1)), codes, t0, e, epochs, u, nb, sums, false,
                                     {});
        }
        // A recurrent model continues from the state its network's last measurement left, as a
        // copy of the measured network would: the end of the last series of the best member's
        // batch, then of the validation data. Measured again here, once an epoch, rather than
        // kept for every candidate.
        if (best_network.recurrent && best_index >= 0)
            dataset_losses(best_network, X.view(), Y.view(), best_lo, best_hi, codes, &best_state);
        std::vector<double> val;
        if (validation) val = dataset_losses(best_network, *Xv, *Yv, codes, &best_state);
        print_epoch_progress(hooks.output, settings.verbose, settings.monitor_codes, best_network.node_count, codes, t0,
                             e, epochs, nb - 1, nb, sums, validation, val);
        for (double& sum : sums) sum /= nb;
        columns.record_epoch(e, sums, val, best_network.node_count);
        if (hooks.epoch_end && hooks.epoch_end(e, columns.history, best_network)) break;
    }
    return {std::move(best_network), std::move(columns.history), std::move(best_state)};
}

EvolutionResult evolve_on_function(const Network& start, const EvolutionSettings& settings,
                                   const EvolutionHooks& hooks) {
    const std::int32_t epochs = settings.epochs;
    const bool validation = static_cast<bool>(hooks.validate);
    const bool monitor = !settings.monitor_codes.empty();
    History history;
    const std::size_t loss_column = column(history, "loss");
    const std::size_t validation_column = validation ? column(history, "val_loss") : 0;
    const std::size_t size_column = monitor ? column(history, "size", true) : 0;

    WorkerPool pool(thread_count(settings));
    pool.set_poll(hooks.check_interrupt, interrupt_poll_interval);
    const ParallelFor each = [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.run(count, task);
    };
    std::vector<double> parent_losses(static_cast<std::size_t>(settings.pop_size), 0.0);
    check_variation(settings.variation);
    std::optional<CmaSearch> search = weight_search(start, settings);
    Population population = first_population(start, settings, each, hooks.output, search);
    Network best_network = population[0];

    for (std::int32_t e = 0; e < epochs; ++e) {
        hooks.check_interrupt();
        const std::int64_t t0 = monotonic_ns();
        const std::uint64_t generation = static_cast<std::uint64_t>(e);
        Population candidates = search ? search->ask(settings.seed, generation, each)
                                       : next_candidates(population, parent_losses, settings.seed, generation, each,
                                                         hooks.output, settings.variation);
        const std::vector<LossList> scores = hooks.score(candidates);
        check_scores(scores, candidates.size());
        Selection selection = select_next(std::move(candidates), scores, settings, generation, each, search);
        population = std::move(selection.members);
        for (std::size_t j = 0; j < population.size(); ++j) parent_losses[j] = selection.member_losses[j][0];
        double best_score = 0;
        const std::int32_t found = best_member(selection.member_losses, best_score);
        // Without a member of finite loss the epoch has no best loss to report.
        if (found >= 0) best_network = population[found];
        else best_score = nan_value;
        const double val = validation ? hooks.validate(best_network) : 0.0;
        print_function_progress(hooks.output, settings.verbose, settings.monitor_codes, best_network.node_count, t0, e,
                                epochs, best_score, validation, val);
        record(history, loss_column, e, best_score);
        if (validation) record(history, validation_column, e, val);
        if (monitor) record(history, size_column, e, best_network.node_count);
        if (hooks.epoch_end && hooks.epoch_end(e, history, best_network)) break;
    }
    return {std::move(best_network), std::move(history), {}};
}

}  // namespace corvane
