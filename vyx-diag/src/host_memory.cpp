// The device model's host memory for a run, against what the host has.
#include "host_memory.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "checks/registry.hpp"

namespace vyx_diag {

namespace {

// The model's own memory for a device: its tile states and transport, and
// the application loaded on every tile, which costs the same whichever
// tiles are checked. Measured as 34 MB a device (peak RSS of runs on one
// device and on four, every tile booted).
constexpr std::uint64_t model_bytes_per_device = 40'000'000;

}  // namespace

HostMemoryEstimate model_host_memory(const CheckSettings& settings, std::size_t devices) {
    HostMemoryEstimate estimate{.devices = devices, .tiles = settings.chosen_tiles().size(), .per_tile = 0,
                                .per_device = model_bytes_per_device};
    for (const Check* check : all_checks()) {
        if (check->chosen(settings)) {
            estimate.per_tile = std::max(estimate.per_tile, check->model_bytes_per_tile());
        }
    }
    return estimate;
}

std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    std::size_t at = meminfo.find(key);
    while (at != std::string_view::npos && at != 0 && meminfo[at - 1] != '\n') {
        at = meminfo.find(key, at + 1);
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view line = meminfo.substr(at + key.size());
    line = line.substr(0, line.find('\n'));
    const std::size_t digits = line.find_first_not_of(' ');
    if (digits == std::string_view::npos) {
        return std::nullopt;
    }
    line.remove_prefix(digits);
    std::uint64_t kib = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc() || std::string_view(end, line.data() + line.size()) != " kB" || kib > UINT64_MAX / 1024) {
        return std::nullopt;
    }
    return kib * 1024;
}

std::string size_text(std::uint64_t bytes) {
    const auto value = static_cast<double>(bytes);
    if (bytes >= 1'000'000'000) {
        return fmt::format("{:.1f} GB", value / 1e9);
    }
    if (bytes >= 1'000'000) {
        return fmt::format("{:.1f} MB", value / 1e6);
    }
    return fmt::format("{:.0f} kB", value / 1e3);
}

std::optional<std::string> beyond_host_memory(const CheckSettings& settings, std::size_t devices,
                                              const HostMemory& available) {
    const HostMemoryEstimate estimate = model_host_memory(settings, devices);
    if (estimate.bytes() <= available.bytes) {
        return std::nullopt;
    }
    return fmt::format(
        "the device model would take about {} of host memory, {} device{} of {} tile{} ({} a device and {} a tile), "
        "more than the {} available ({}): check fewer devices or tiles in one run",
        size_text(estimate.bytes()), estimate.devices, estimate.devices == 1 ? "" : "s", estimate.tiles,
        estimate.tiles == 1 ? "" : "s", size_text(estimate.per_device), size_text(estimate.per_tile),
        size_text(available.bytes), available.source);
}

}  // namespace vyx_diag
