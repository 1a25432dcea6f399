/*
 * Checks a VariationSettings against each setting's rule and builds the text used to describe
 * those rules. check_variation walks variation_settings in declaration order, reads each field as
 * a double through its getter, and asks refusal for a message. It throws the first non-empty
 * message as value_error. range_text and choice_text give the wording that both the refusals and
 * the docstring show.
 */
#include "variation/settings.hpp"

#include <charconv>
#include <cmath>

#include "base/errors.hpp"

namespace corvane {

std::string number_text(double value) {
    char text[32];
    // With no format given, to_chars writes the shortest text that reads back as the same double.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string choice_text(const SettingRule& rule) {
    std::string text = rule.none_too ? "None, " : "";
    const std::size_t n = rule.names.size();
    // For names {a, b, c}: i=0 adds "'a'", i=1 adds ", 'b'", and i=2 (the last) adds " or 'c'",
    // giving "'a', 'b' or 'c'".
    for (std::size_t i = 0; i < n; ++i)
        text += (i == 0 ? "'" : i + 1 == n ? " or '" : ", '") + std::string(rule.names[i]) + "'";
    return text;
}

std::string range_text(const SettingRule& rule) {
    switch (rule.kind) {
        case SettingRule::probability: return "0 to 1";
        case SettingRule::at_least_zero: return "at least 0";
        case SettingRule::scale: return "above 0, at most " + number_text(max_random_scale);
        case SettingRule::count: return std::to_string(rule.lowest) + " to " + std::to_string(rule.highest);
        case SettingRule::choice: return choice_text(rule);
    }
    // Reached only for a kind outside the enum.
    return "";
}

namespace {

// The message for a value outside the rule, or "" for a value inside it (NaN fails every
// numeric test).
std::string refusal(std::string_view name, const SettingRule& rule, double value) {
    const std::string setting(name);
    switch (rule.kind) {
        case SettingRule::probability:
            if (value >= 0.0 && value <= 1.0) return "";
            return setting + " must be a probability from 0 to 1, got " + number_text(value) + ".";
        case SettingRule::at_least_zero:
            if (value >= 0.0 && std::isfinite(value)) return "";
            return setting + " must be a finite number of at least 0, got " + number_text(value) + ".";
        case SettingRule::scale:
            if (value > 0.0 && value <= max_random_scale) return "";
            return setting + " must be above 0 and at most " + number_text(max_random_scale) + ", got " +
                   number_text(value) + ".";
        case SettingRule::count:
            if (value >= rule.lowest && value <= rule.highest) return "";
            return setting + " must be from " + range_text(rule) + ", got " +
                   std::to_string(static_cast<std::int32_t>(value)) + ".";
        case SettingRule::choice:
            // With two names, codes 0 and 1 pass, and -1 passes too when none_too is set.
            if (value >= (rule.none_too ? -1 : 0) && value < static_cast<double>(rule.names.size())) return "";
            return setting + " must be " + choice_text(rule) + ".";
    }
    return "";
}

}  // namespace

void check_variation(const VariationSettings& settings) {
    for (const SettingInfo& setting : variation_settings) {
        const std::string message = refusal(setting.name, setting.rule, setting.get(settings));
        // Stops at the first failing setting, so later settings go unchecked.
        if (!message.empty()) throw value_error(message);
    }
}

}  // namespace corvane
