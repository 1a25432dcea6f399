/*
 * Seeds a population, breeds children pair by pair, mutates them and selects survivors by
 * tournament or by rank. Each per-item step goes through the caller's `each(count, task)`, and
 * each task builds its own Random from stream(run_seed, kind, generation, index) instead of
 * sharing one, so tasks touch only their own output slot and generator. Breeding reads a shuffled
 * list holding every parent twice, two entries per pair. Selection ranks members by the first
 * entry of their loss list through better_loss, and returns the winners' loss lists next to copies
 * or moves of the winners.
 */
#include "variation/population.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/errors.hpp"
#include "random/random.hpp"
#include "variation/constants.hpp"
#include "variation/crossover.hpp"
#include "variation/mutation.hpp"

namespace corvane {

namespace {

// Entry j is j mod m, shuffled: with `length` a multiple of m every member appears equally often.
std::vector<std::int32_t> shuffled_indices(std::size_t length, std::size_t m, Random& random) {
    // Before the shuffle, length 8 over m = 3 gives 0,1,2,0,1,2,0,1: members 0 and 1 appear three
    // times, member 2 twice.
    std::vector<std::int32_t> indices(length);
    for (std::size_t j = 0; j < length; ++j) indices[j] = static_cast<std::int32_t>(j % m);
    shuffle_indices(indices, random);
    return indices;
}

// A member without loss values ranks as NaN: behind every member that has a number.
double first_loss(const LossList& losses) { return losses.empty() ? std::nan("") : losses.front(); }

// The children of pair p, crossed or cloned from stream(run_seed, pair, generation, p): child
// 2p always, child 2p + 1 when it is below children.size().
void breed_pair(const Population& parents, const std::vector<double>& losses, const std::vector<std::int32_t>& order,
                std::size_t p, std::uint64_t run_seed, std::uint64_t generation, double crossover_share,
                Population& children) {
    // Pair p reads entries 2p and 2p + 1 of the shuffled order; a and b can be the same parent.
    const std::int32_t a = order[2 * p], b = order[2 * p + 1];
    // Only the last pair of an odd count lacks a second child: with count 5, pair 2 writes child 4
    // alone.
    const bool both = 2 * p + 1 < children.size();
    Random random = stream(run_seed, stream_kind::pair, generation, p);
    // draw >= 1 - share crosses: one half gives the threshold 0.5 exactly; a share of 0 never
    // crosses (a draw is below 1).
    if (random.uniform(0.0, 1.0) >= 1.0 - crossover_share && crossover_share > 0.0) {
        // Both children come from the same parents and stream; the second crossover sees later
        // draws, so its gene choices can differ from the first.
        children[2 * p] = crossover(parents[a], parents[b], losses[a], losses[b], random);
        if (both) children[2 * p + 1] = crossover(parents[a], parents[b], losses[a], losses[b], random);
    } else {
        // A clone copies a into slot 2p and b into slot 2p + 1.
        children[2 * p] = parents[a];
        if (both) children[2 * p + 1] = parents[b];
    }
    if (!is_valid(children[2 * p]) || (both && !is_valid(children[2 * p + 1]))) fail_check("Crossover broke network");
}

}  // namespace

// An empty population has no broken member and gives false.
bool has_broken_member(const Population& population) {
    for (const Network& member : population)
        if (!is_valid(member)) return true;
    return false;
}

// Runs task(0) to task(count - 1) one after another on the calling thread, in the same call shape
// as the `each` used below.
void run_in_order(std::size_t count, const std::function<void(std::size_t)>& task) {
    for (std::size_t i = 0; i < count; ++i) task(i);
}

void fix_output_activation(Network& network, const VariationSettings& settings) {
    // any_activation leaves every output node's code as it is.
    if (settings.output_activation == any_activation) return;
    for (std::int32_t o = network.node_count - network.outputs; o < network.node_count; ++o)
        network.activations[o] = settings.output_activation;
}

Population seed_population(const Network& network, std::int32_t pop_size, std::uint64_t run_seed,
                           const ParallelFor& each, const VariationSettings& settings) {
    // At least one member, even when pop_size is zero or negative.
    Population population(pop_size > 1 ? static_cast<std::size_t>(pop_size) : 1);
    // Member 0 is the given network as it is; the tasks below fill only indices 1 and up.
    population[0] = network;
    const bool random_members = settings.first_population == FirstPopulation::random;
    each(population.size() - 1, [&](std::size_t j) {
        const std::size_t i = j + 1;
        // Generation 0 with the member's index, so each member has a stream of its own.
        Random random = stream(run_seed, stream_kind::population, 0, i);
        if (random_members) {
            // Same inputs, outputs, node count and mode, fully connected as a new model is.
            Network member(network.inputs, network.outputs, network.recurrent);
            // reset sizes the member to the template's node count before randomize fills its
            // values.
            member.reset(network.node_count);
            member.randomize(random);
            for (double& bias : member.biases) bias *= settings.random_bias_scale;  // times 1 is exact
            for (double& weight : member.weights) weight *= settings.random_scale;
            population[i] = std::move(member);
        } else {
            // The template is copied, then settings.mutations mutation steps change the copy.
            population[i] = network;
            mutate_times(population[i], random, settings);
        }
        fix_output_activation(population[i], settings);
    });
    return population;
}

Population breed(const Population& parents, const std::vector<double>& losses, std::uint64_t run_seed,
                 std::uint64_t generation, std::size_t count, const ParallelFor& each,
                 const VariationSettings& settings) {
    // losses[i] belongs to parents[i]; crossover reads both parents' losses to pick the fitter
    // one.
    if (losses.size() != parents.size()) throw precondition_error("breed needs one loss per parent");
    const std::size_t k = parents.size();
    // The order holds 2k entries, two per pair, so more than 2k children would read past it.
    if (count > 2 * k) throw precondition_error("breed makes at most two children per parent");
    Population children(count);
    // With no parents, count is also 0 here, so an empty population returns.
    if (k == 0) return children;
    Random pairing = stream(run_seed, stream_kind::pairing, generation, 0);
    // Each parent appears exactly twice, so with count = 2k every parent is used twice.
    const std::vector<std::int32_t> order = shuffled_indices(2 * k, k, pairing);
    // One task per pair, rounded up: count 5 gives 3 pairs.
    each((count + 1) / 2, [&](std::size_t p) {
        breed_pair(parents, losses, order, p, run_seed, generation, settings.crossover_share, children);
    });
    return children;
}

void mutate_children(Population& children, std::uint64_t run_seed, std::uint64_t generation,
                     const ParallelFor& each, const VariationSettings& settings) {
    each(children.size(), [&](std::size_t c) {
        // Stream index c ties each child's mutations to its slot.
        Random random = stream(run_seed, stream_kind::mutation, generation, c);
        mutate_times(children[c], random, settings);
    });
}

std::int32_t tournament_winner(const std::vector<LossList>& member_losses, const std::int32_t* group,
                               std::int32_t size) {
    // The group's first entry wins unless a later one has a better first loss by better_loss.
    std::int32_t winner = group[0];
    for (std::int32_t e = 1; e < size; ++e) {
        if (better_loss(first_loss(member_losses[group[e]]), first_loss(member_losses[winner]))) winner = group[e];
    }
    return winner;
}

std::vector<std::int32_t> tournament_winners(const std::vector<LossList>& member_losses, std::int32_t count,
                                             Random& random, std::int32_t size) {
    std::vector<std::int32_t> winners;
    // A non-positive count returns no winners before the arguments are checked.
    if (count <= 0) return winners;
    if (member_losses.empty()) throw precondition_error("tournament_select needs at least one member");
    if (size < 1) throw precondition_error("tournament_select needs groups of at least one member");
    const std::size_t group = static_cast<std::size_t>(size);
    const std::size_t tournaments = static_cast<std::size_t>(count);
    // tournaments * size entries, each member j mod m: 3 groups of 4 over 5 members puts members 0
    // and 1 in three places and the others in two; a group can hold one member twice.
    const std::vector<std::int32_t> order =
        shuffled_indices(tournaments * group, member_losses.size(), random);
    winners.reserve(tournaments);
    // Tournament t takes entries t * size up to t * size + size - 1.
    for (std::size_t t = 0; t < tournaments; ++t) winners.push_back(tournament_winner(member_losses, &order[t * group], size));
    return winners;
}

namespace {

// The tournaments of tournament_select with the winners' loss lists; the members are left to
// the caller.
Selection tournament_losses(std::size_t members, const std::vector<LossList>& member_losses, std::int32_t count,
                            Random& random, std::int32_t size, std::vector<std::int32_t>& winners) {
    Selection selection;
    if (count <= 0) return selection;
    if (members == 0) throw precondition_error("tournament_select needs at least one member");
    if (member_losses.size() != members) throw precondition_error("tournament_select needs one loss list per member");
    winners = tournament_winners(member_losses, count, random, size);
    selection.member_losses.reserve(winners.size());
    for (std::int32_t winner : winners) selection.member_losses.push_back(member_losses[winner]);
    // The member slots are only sized here; each overload fills them in its own way.
    selection.members.resize(winners.size());
    return selection;
}

}  // namespace

Selection tournament_select(const Population& members, const std::vector<LossList>& member_losses,
                            std::int32_t count, Random& random, const ParallelFor& each, std::int32_t size) {
    std::vector<std::int32_t> winners;
    Selection selection = tournament_losses(members.size(), member_losses, count, random, size, winners);
    // One member can win several tournaments and is then copied into each of its places.
    each(winners.size(), [&](std::size_t t) { selection.members[t] = members[winners[t]]; });
    return selection;
}

Selection tournament_select(Population&& members, const std::vector<LossList>& member_losses, std::int32_t count,
                            Random& random, const ParallelFor& each, std::int32_t size) {
    std::vector<std::int32_t> winners;
    Selection selection = tournament_losses(members.size(), member_losses, count, random, size, winners);
    // Every place but a member's last one gets a copy, in parallel; then the last places take the
    // members themselves (after every copy of them is made).
    std::vector<std::size_t> last(members.size(), winners.size());
    // A later place overwrites an earlier one, so last holds each winner's final place: winners
    // {2, 0, 2} give last[2] = 2 and last[0] = 1.
    for (std::size_t t = 0; t < winners.size(); ++t) last[static_cast<std::size_t>(winners[t])] = t;
    each(winners.size(), [&](std::size_t t) {
        if (last[static_cast<std::size_t>(winners[t])] != t) selection.members[t] = members[winners[t]];
    });
    // Run serially after the parallel copies: a moved-from member could no longer be copied.
    for (std::size_t t = 0; t < winners.size(); ++t)
        if (last[static_cast<std::size_t>(winners[t])] == t) selection.members[t] = std::move(members[winners[t]]);
    return selection;
}

Selection best_select(const Population& members, const std::vector<LossList>& member_losses, std::int32_t count,
                      const ParallelFor& each) {
    Selection selection;
    if (member_losses.size() != members.size()) throw precondition_error("best_select needs one loss list per member");
    std::vector<std::int32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps the original order among losses that better_loss does not separate.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return better_loss(first_loss(member_losses[a]), first_loss(member_losses[b]));
    });
    // A count of zero or less keeps none; a count past the size keeps all members.
    order.resize(std::min<std::size_t>(order.size(), count > 0 ? static_cast<std::size_t>(count) : 0));
    for (std::int32_t k : order) selection.member_losses.push_back(member_losses[k]);
    selection.members.resize(order.size());
    each(order.size(), [&](std::size_t t) { selection.members[t] = members[order[t]]; });
    return selection;
}

}  // namespace corvane
