// The stops in the human report: for each of the first failing tiles its
// place in the debug maps, then the words around pc with the package's word
// beside any that differs, and how to open the tile in vyx-debug.
#include <fmt/format.h>

#include "checks/boot/boot.hpp"
#include "vyx_diag/text.hpp"

namespace vyx_diag {

// Lists up to max_tiles tiles that have a located stop, in report order; tiles without a stop are
// skipped and do not count toward the limit. For each it gives the tile's place and state, any
// error reading words, each word around pc with the package word where it differs or was not read,
// and a vyx-debug command line. With 5 located and max_tiles 3, the header reads "Where the first
// 3 of 5 tiles stopped:". Returns an empty string when no tile has a stop.
std::string stops_text(const Report& report, std::size_t max_tiles) {
    std::size_t located = 0;
    for (const TileReport& tile : report.tiles) {
        located += tile.stop ? 1 : 0;
    }
    if (located == 0) {
        return "";
    }
    const std::size_t shown = std::min(located, max_tiles);
    std::string text = shown == located ? fmt::format("Where the {} tile{} stopped:\n", located, located == 1 ? "" : "s")
                                        : fmt::format("Where the first {} of {} tiles stopped:\n", shown, located);
    std::size_t count = 0;
    for (const TileReport& tile : report.tiles) {
        if (!tile.stop) {
            continue;
        }
        // Counts only located tiles; the test comes before the increment, so the located tile
        // after the max_tiles-th ends the loop.
        if (count++ == max_tiles) {
            break;
        }
        const StopSite& stop = *tile.stop;
        text += fmt::format("tile {} (physical {}, row {}, column {}): {} {} at pc {:#010x}, {}{}\n", tile.logical,
                            tile.physical, tile.row, tile.column, state_name(tile.state),
                            terminal_safe(tile.exception.value_or("-")), tile.pc.value_or(0), terminal_safe(stop.location()),
                            stop.corrupted() ? ": corrupted load" : "");
        if (stop.error) {
            text += fmt::format("  words not read: {}\n", terminal_safe(*stop.error));
        }
        for (const StopWord& word : stop.words) {
            // Marks with > the word whose address equals pc; an unset pc matches no word.
            const bool at_pc = tile.pc == word.address;
            std::string line = fmt::format("  {} {:#010x}  {}", at_pc ? ">" : " ", word.address,
                                           word.word ? fmt::format("{:08x}", *word.word) : std::string("unread  "));
            if (word.disassembly) {
                line += fmt::format("  {:<32}", terminal_safe(*word.disassembly));
            }
            if (word.corrupted() || (!word.word && word.expected)) {
                line += fmt::format("  package {:08x}", *word.expected);
                if (word.expected_disassembly) {
                    line += fmt::format("  {}", terminal_safe(*word.expected_disassembly));
                }
                if (word.corrupted()) {
                    line += "  <- corrupted load";
                }
            }
            // Strips trailing padding, such as the 32-column disassembly field when nothing
            // follows it.
            while (line.back() == ' ') {
                line.pop_back();
            }
            text += line + "\n";
        }
        text += fmt::format("  debug it: vyx-debug CONFIG SDK --tile {}\n", tile.logical);
    }
    return text;
}

}  // namespace vyx_diag
