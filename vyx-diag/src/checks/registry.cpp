// The registry: one line per check.
#include "checks/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checks/boot/boot.hpp"
#include "checks/link/link.hpp"
#include "checks/memory/memory.hpp"
#include "checks/soak/soak.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

// The static array is built on the first call and then reused. Its order is the order in which
// checks examine a device and appear in every output.
std::span<const Check* const> all_checks() {
    static const Check* const checks[] = {
        &boot_check(),
        &memory_check::check(),
        &link_check::check(),
        &soak_check(),
    };
    return checks;
}

// A linear search by name; returns null when no check has that name.
const Check* find_check(std::string_view name) {
    const auto checks = all_checks();
    const auto it = std::ranges::find(checks, name, &Check::name);
    return it != checks.end() ? *it : nullptr;
}

// Returns 0 when no check is chosen; otherwise it returns the largest timeout among the chosen
// checks.
double default_timeout_seconds(const CheckSettings& settings) {
    double seconds = 0;
    for (const Check* check : all_checks()) {
        if (check->chosen(settings)) {
            seconds = std::max(seconds, check->timeout_seconds());
        }
    }
    return seconds;
}

std::expected<std::vector<std::string>, vyx_support::MessageError> parse_check_list(std::string_view list) {
    std::vector<std::string_view> named;
    for (const Check* check : all_checks()) {
        // Only the checks the user may name are accepted in the list or listed in the error
        // message.
        if (check->named_by_user()) {
            named.push_back(check->name());
        }
    }
    std::vector<std::string_view> given;
    for (const std::string_view item : list_items(list)) {
        if (std::ranges::find(named, item) == named.end()) {
            std::string names;
            for (std::size_t i = 0; i < named.size(); ++i) {
                // Joins the names like an English list: names a, b, c become "a, b and c", and a
                // single name is printed alone.
                names += fmt::format("{}{}", i == 0 ? "" : i + 1 == named.size() ? " and " : ", ", named[i]);
            }
            return std::unexpected(vyx_support::MessageError(
                fmt::format("unknown check {:?} (the checks are {})", std::string(item), names)));
        }
        given.push_back(item);
    }
    // The other checks' tiles must boot first: the boot check always runs.
    std::vector<std::string> checks;
    // The result follows the registry's order, not the order given, so a name given twice appears
    // once. Boot is kept whether or not it was given, as long as it is among the checks the user
    // may name.
    for (const std::string_view name : named) {
        if (name == boot_check().name() || std::ranges::find(given, name) != given.end()) {
            checks.emplace_back(name);
        }
    }
    return checks;
}

// The kinds are concatenated without removing duplicates.
std::vector<std::string_view> all_failure_kinds() {
    std::vector<std::string_view> kinds;
    for (const Check* check : all_checks()) {
        const auto own = check->failure_kinds();
        kinds.insert(kinds.end(), own.begin(), own.end());
    }
    return kinds;
}

Result checks_result(const Report& report) {
    Result worst = Result::Ok;
    for (const Check* check : all_checks()) {
        // A check with no record in the report counts as Ok. std::max relies on Result being
        // ordered from Ok toward worse results.
        worst = std::max(worst, check->result(report).value_or(Result::Ok));
    }
    return worst;
}

}  // namespace vyx_diag
