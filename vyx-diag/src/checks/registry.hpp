// Every check of vyx-diag, in one list: the order in which they examine a
// device and appear in every output.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

std::span<const Check* const> all_checks();

// The check of that name, or nothing.
const Check* find_check(std::string_view name);

// The checks of --checks: names of checks the user may name,
// comma-separated, without duplicates, in the registry's order; the boot
// check is always among them. An unknown or empty name fails naming it.
std::expected<std::vector<std::string>, vyx_support::MessageError> parse_check_list(std::string_view list);

// The wait for the tiles when none is given: the longest of the chosen checks'.
double default_timeout_seconds(const CheckSettings& settings);

// Every check's ways of failing, in the registry's order.
std::vector<std::string_view> all_failure_kinds();

// The worst of the results of the checks with a record in `report`.
Result checks_result(const Report& report);

}  // namespace vyx_diag
