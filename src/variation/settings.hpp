// The settings of the variation operators and of selection, each declared once in
// CORVANE_VARIATION_SETTINGS. The struct's defaults are the fixed constants of the first
// optimizer, so a run with default settings is the run it has always been.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "network/network.hpp"
#include "variation/constants.hpp"

namespace corvane {

// How perturb sizes a step: as a share of the value's own magnitude (a zero never moves), or
// as a fixed standard deviation whatever the value.
enum class PerturbMode : std::int32_t { relative = 0, absolute = 1 };
inline constexpr std::string_view perturb_mode_names[] = {"relative", "absolute"};

// How the first population is made besides the unchanged start network: mutants of it, or
// independent random networks of its shape (inputs, outputs, node count, mode).
enum class FirstPopulation : std::int32_t { mutants = 0, random = 1 };
inline constexpr std::string_view first_population_names[] = {"mutants", "random"};

// How the candidates of a generation are made: children bred and mutated from the population
// (crossover, perturbation, structural mutation, then tournaments), or samples of a covariance
// matrix adaptation of the start network's biases and weights (its structure stays fixed).
enum class WeightSearch : std::int32_t { mutation = 0, cma = 1 };
inline constexpr std::string_view weight_search_names[] = {"mutation", "cma"};

inline constexpr std::int32_t any_activation = -1;

// Limits that keep a run's memory and work bounded.
inline constexpr std::int32_t max_tournament_size = 1000;
inline constexpr std::int32_t max_mutations = 100;
inline constexpr std::int32_t max_learn_steps = 1000;
inline constexpr std::int32_t max_search_growth = 1000000;
inline constexpr double max_random_scale = 1000.0;

// What values a setting takes; check_variation's message for a value outside follows from it.
struct SettingRule {
    enum Kind { probability, at_least_zero, scale, count, choice } kind;
    std::int32_t lowest = 0, highest = 0;       // count: the range
    std::span<const std::string_view> names{};  // choice: the name of each code
    bool none_too = false;                      // choice: code -1 is allowed and named None
};
namespace rule {
inline constexpr SettingRule probability{SettingRule::probability};
inline constexpr SettingRule at_least_zero{SettingRule::at_least_zero};  // finite too
inline constexpr SettingRule scale{SettingRule::scale};                  // above 0, at most max_random_scale
constexpr SettingRule count(std::int32_t lowest, std::int32_t highest) { return {SettingRule::count, lowest, highest}; }
constexpr SettingRule choice(std::span<const std::string_view> names, bool none_too = false) {
    return {SettingRule::choice, 0, 0, names, none_too};
}
}  // namespace rule

// Every setting, one line each, in the order Genetic takes them:
//   X(name, C++ type, Alpha's value (the struct's default), Genetic's default, rule, documentation)
// A double with rule probability/at_least_zero/scale, an int32 with count, an enum or an int32
// code with choice. Adding a setting is one line here and its use in the operators: the struct
// field, its check, Genetic's keyword argument with its default, its read-only attribute, its
// line in the docstring, repr and pickling all follow. Then add it to
// python/corvane/optimizers.pyi (the property and the __init__ parameter; a test compares the two)
// and to the README's table. A pickle made before the setting existed lacks it and gets
// Genetic's default, unless Genetic___setstate__ says otherwise. A range that no rule gives
// (say, a finite number above 0) is a new SettingRule kind with its test and message in
// settings.cpp (refusal) and its text for the docstring (range_text).
#define CORVANE_VARIATION_SETTINGS(X)                                                                                \
    X(perturb_probability, double, corvane::perturb_probability, 0.5, rule::probability,                             \
      "Chance that a mutation perturbs every bias and weight.")                                                      \
    X(activations_probability, double, corvane::activations_probability, 0.3, rule::probability,                     \
      "Chance that a mutation, not perturbing, changes activations.")                                                \
    X(add_node_probability, double, corvane::add_node_probability, 0.3, rule::probability,                           \
      "Chance of the add-node branch once it is reached.")                                                           \
    X(remove_node_probability, double, corvane::remove_node_probability, 0.1, rule::probability,                     \
      "Chance of the remove-node branch once it is reached.")                                                        \
    X(remove_connection_probability, double, corvane::remove_connection_probability, 0.05, rule::probability,        \
      "Chance of the remove-connection branch once reached.")                                                        \
    X(add_connection_probability, double, corvane::add_connection_probability, 0.05, rule::probability,              \
      "Chance of the add-connection branch once it is reached.")                                                     \
    X(perturb_size, double, perturb_scale, 0.2, rule::at_least_zero,                                                 \
      "Standard deviation of a perturbation step (relative or absolute).")                                           \
    X(perturb_mode, PerturbMode, PerturbMode::relative, PerturbMode::relative, rule::choice(perturb_mode_names),     \
      "'relative' (to the value's magnitude) or 'absolute'.")                                                        \
    X(perturb_floor, double, 0.0, 0.0, rule::at_least_zero,                                                          \
      "Smallest magnitude a relative step is sized from.")                                                           \
    X(activation_change_probability, double, corvane::activation_change_probability, 0.05, rule::probability,        \
      "Chance per node that an activation change hits it.")                                                          \
    X(tournament_size, std::int32_t, corvane::tournament_size, 4, rule::count(1, max_tournament_size),               \
      "Members that compete for each place in the next population.")                                                 \
    X(crossover_share, double, 1.0 - clone_probability, 0.5, rule::probability,                                      \
      "Share of the parent pairs that are crossed (the others are cloned).")                                         \
    X(first_population, FirstPopulation, FirstPopulation::mutants, FirstPopulation::random,                          \
      rule::choice(first_population_names),                                                                          \
      "'mutants' of the model's network or independent 'random' networks of its shape.")                             \
    X(random_scale, double, 1.0, 5.0, rule::scale, "Standard deviation of a random first population's weights.")     \
    X(random_bias_scale, double, 1.0, 0.2, rule::scale, "Standard deviation of a random first population's biases.") \
    X(mutations, std::int32_t, 1, 2, rule::count(0, max_mutations),                                                  \
      "Mutation steps per child and per mutant of the first population.")                                            \
    X(output_activation, std::int32_t, any_activation, activation::linear, rule::choice(activation_names, true),     \
      "None (outputs take any activation) or the activation every new member's outputs keep.")                       \
    X(learn_steps, std::int32_t, 0, 0, rule::count(0, max_learn_steps),                                             \
      "Gradient steps each learning child takes on the batch before it is measured; it keeps the weights learned "  \
      "(0: no learning; evolve only, func_evolve has no gradients). 10 suits standardised data.")                    \
    X(learn_rate, double, 0.0, 0.1, rule::at_least_zero,                                                             \
      "Size of a learning step: learn_rate times the loss's gradient (plain steps, no moments); 0: no learning.")    \
    X(learn_share, double, 0.0, 1.0, rule::probability,                                                              \
      "Share of the children that learn (a random choice of them); 0: no learning.")                                \
    X(weight_search, WeightSearch, WeightSearch::mutation, WeightSearch::mutation,                                   \
      rule::choice(weight_search_names),                                                                             \
      "'mutation' (breed, mutate, tournaments) or 'cma' (covariance matrix adaptation of the start network's "       \
      "biases and weights, structure fixed; every other setting of variation and selection is then unused).")       \
    X(search_step, double, 0.5, 0.5, rule::scale,                                                                    \
      "With weight_search 'cma': the first standard deviation of every bias and weight around the start network's.") \
    X(search_growth, std::int32_t, 30, 30, rule::count(0, max_search_growth),                                        \
      "With weight_search 'cma': generations without a new best loss after which a tanh hidden node joins the "      \
      "network (fed by every input and hidden node, feeding every output, its values starting at 0); 0: the "        \
      "structure stays.")                                                                                            \
    X(search_active, double, 0.0, 0.0, rule::probability,                                                            \
      "With weight_search 'cma': the weight of the active covariance update, in which the worse half of the "        \
      "candidates shrinks the covariance along their steps (0: left out, 1: the full update).")

struct VariationSettings {
#define CORVANE_SETTING_FIELD(name, type, alpha, genetic, check, doc) type name = alpha;
    CORVANE_VARIATION_SETTINGS(CORVANE_SETTING_FIELD)
#undef CORVANE_SETTING_FIELD
};

// A setting seen through its number: doubles as they are, counts and choice codes as whole
// numbers (every value of an int32 is exact in a double).
struct SettingInfo {
    std::string_view name;
    SettingRule rule;
    double genetic_default;
    std::string_view doc;
    std::size_t offset;  // of the field in VariationSettings
    double (*get)(const VariationSettings&);
    void (*set)(VariationSettings&, double);
};

template <class T>
constexpr T setting_of_number(double value) {
    if constexpr (std::is_floating_point_v<T>) return value;
    else return static_cast<T>(static_cast<std::int32_t>(value));
}

inline constexpr SettingInfo variation_settings[] = {
#define CORVANE_SETTING_INFO(name_, type, alpha, genetic, rule_, doc_)                                               \
    {#name_, rule_, static_cast<double>(genetic), doc_, offsetof(VariationSettings, name_),                          \
     [](const VariationSettings& s) { return static_cast<double>(s.name_); },                                        \
     [](VariationSettings& s, double value) { s.name_ = setting_of_number<type>(value); }},
    CORVANE_VARIATION_SETTINGS(CORVANE_SETTING_INFO)
#undef CORVANE_SETTING_INFO
};

// Throws value_error naming the first setting (in declaration order) out of its range.
void check_variation(const VariationSettings& settings);

// "'a' or 'b'", "'a', 'b' or 'c'"; with none_too "None, 'a' or 'b'".
std::string choice_text(const SettingRule& rule);

// The allowed values of a setting as the docstring shows them ("0 to 1", "'mutants' or 'random'").
std::string range_text(const SettingRule& rule);

// Shortest text that reads back as the same double.
std::string number_text(double value);

}  // namespace corvane
