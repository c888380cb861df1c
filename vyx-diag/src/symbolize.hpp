// Where a failing tile stopped: pc placed in the application's debug maps
// (symbol and offset, or the region, or outside all of them), the words
// around pc read back from the tile through tile debug access beside what the
// package loaded there, and their disassembly by the SDK's own object dumper.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_package.hpp"

namespace vyx_diag {

// Words shown before and after pc.
inline constexpr std::uint32_t stop_words_around = 4;

// pc placed in the debug maps of `physical_tile`, with the words from pc - 16
// to pc + 16 and what the package loaded at each (nothing read yet).
StopSite locate_stop(const vyx_package::Application& application, std::uint16_t physical_tile, std::uint32_t pc);

// Reads `count` words from `first` of the tile's memory with loads run on
// context 0 through the tile debug interface, the context stopped for the
// reads if it is not. Words outside tile memory, or whose load raised an
// exception, stay unset. The context's r0, which the loads use, is restored.
vyx_driver::Result<std::vector<std::optional<std::uint32_t>>> read_tile_words(vyx_driver::Device& device,
                                                                               std::uint16_t physical_tile,
                                                                               std::uint32_t first, std::uint32_t count);

// Disassembles the words of every tile's stop with `tam_objdump disassemble
// TARGET FILE` over one ELF file that holds them; on any failure of the tool
// the words stay without disassembly and the error is returned.
std::expected<void, std::string> disassemble_stops(std::vector<TileReport>& tiles,
                                                   const std::filesystem::path& tam_objdump, const std::string& target);

// All of the above for every tile on another exception or still running
// whose pc was read.
void symbolize_stops(std::vector<TileReport>& tiles, const vyx_package::Application& application,
                     vyx_driver::Device& device, const std::filesystem::path& sdk);

}  // namespace vyx_diag
