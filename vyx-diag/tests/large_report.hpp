// A valid saved report as large as asked, for the reader's test and its
// benchmark: a section per device of every tile after the memory check,
// booted and checked, the first tiles of each faulty with every record
// slot full, as many as bring the report closest to the size from below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checks/memory/record.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_exchange.hpp"

namespace vyx_diag_test {

// A device section with every tile booted and memory-checked, the first
// `faulty` of them faulty.
inline vyx_diag::Report large_device(std::size_t number, std::size_t faulty) {
    namespace mc = vyx_diag::memory_check;
    vyx_diag::Report device;
    device.tool_version = "0.1.0";
    device.device_path = fmt::format("/dev/vyx{}", number);
    device.backend = "model";
    device.configuration = "/etc/vyx/k7m0.cfg";
    device.sdk = "/opt/vyx/sdk";
    device.timeout_seconds = 10;
    device.finished_at = 1700000000.5;
    for (const auto& [name, seconds] : {std::pair{"build", 0.25}, std::pair{"open", 0.001}, std::pair{"load", 1.5},
                                        std::pair{"examine", 0.0625}}) {
        vyx_diag::PhaseReport& phase = device.phases.emplace_back();
        phase.name = name;
        phase.seconds = seconds;
    }
    mc::Check check;
    check.timeout_seconds = 10;
    check.layout.tested = {{0x4c100, 0x70000}, {0x74000, 0xbff00}};
    check.layout.untested = {{0x40000, 0x4c100}, {0x70000, 0x74000}, {0xbff00, 0xc0000}};
    check.layout.tested_bytes = (0x70000 - 0x4c100) + (0xbff00 - 0x74000);
    std::vector<std::uint16_t> logical(vyx_exchange::k7m0_tile_count);
    for (std::size_t k = 0; k < logical.size(); ++k) {
        logical[k] = static_cast<std::uint16_t>(k);
    }
    for (const vyx_diag::TilePlace& place : vyx_diag::place_tiles(vyx_exchange::Topology::k7m0(), logical)) {
        const bool bad = place.logical < faulty;
        vyx_diag::TileReport& tile = device.tiles.emplace_back();
        tile.logical = place.logical;
        tile.physical = place.physical;
        tile.row = place.row;
        tile.column = place.column;
        tile.state = vyx_diag::TileState::Ok;
        tile.context_state = 3;
        tile.status = bad ? 0xE0 : 0x20;
        tile.pc = 0x4C03C;
        tile.exception = bad ? "TEXCPT_MEMERR" : "TEXCPT_PBRK0";
        mc::TileOutcome& outcome = check.tiles.emplace_back();
        outcome.place = place;
        outcome.outcome = bad ? mc::Outcome::Faulty : mc::Outcome::Clean;
        outcome.tested_bytes = check.layout.tested_bytes;
        outcome.cycles = 22'000'000;
        if (bad) {
            outcome.failures = 40;
            for (std::uint32_t k = 0; k < 8; ++k) {
                const std::uint32_t address = 0x90000 + 16 * k;
                outcome.records.push_back({address, 0x55555555, 0x55555555u ^ (1u << k), 0x11});
                outcome.faults.push_back({.address = address, .bit = static_cast<std::uint8_t>(k),
                                          .expected = 0x55555555, .read = 0x55555555u ^ (1u << k), .element = 0x11,
                                          .fault_class = mc::FaultClass::StuckAt1});
            }
        }
    }
    device.checks.put(std::move(check));
    device.result = faulty > 0 ? vyx_diag::Result::Failed : vyx_diag::Result::Ok;
    return device;
}

// The report of `devices` such devices, as the program writes it.
inline std::string large_report_text(std::size_t devices, std::size_t faulty) {
    vyx_diag::RunReport run;
    run.device_list = true;
    run.tool_version = "0.1.0";
    run.finished_at = 1700000000.5;
    for (std::size_t k = 0; k < devices; ++k) {
        run.devices.push_back(large_device(k, faulty));
    }
    run.result = vyx_diag::devices_result(run.devices);
    return nlohmann::json(run).dump(2) + "\n";
}

// Faulty tiles per device that bring a report of `devices` devices closest
// to `bytes` from below: each adds the same bytes to a section.
inline std::size_t faulty_tiles_for(std::size_t devices, std::size_t bytes) {
    const double none = static_cast<double>(large_report_text(1, 0).size());
    const double all = static_cast<double>(large_report_text(1, vyx_exchange::k7m0_tile_count).size());
    const double per_device = static_cast<double>(bytes) / static_cast<double>(devices);
    const double tiles = std::clamp((per_device - none) / (all - none), 0.0, 1.0) * vyx_exchange::k7m0_tile_count;
    auto faulty = static_cast<std::size_t>(tiles);
    while (faulty > 0 && large_report_text(1, faulty).size() * devices > bytes) {
        --faulty;
    }
    return faulty;
}

}  // namespace vyx_diag_test
