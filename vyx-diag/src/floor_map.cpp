// The floor plan in a terminal: one character per tile, rows top down as
// the physical numbering runs, with colour runs only where the outcome
// changes so that a colourless copy (a log file) reads the same.
#include "vyx_diag/floor_map.hpp"

#include <fmt/format.h>

#include "vyx_diag/output.hpp"

namespace vyx_diag {

namespace {

using vyx_exchange::k7m0_columns;
using vyx_exchange::k7m0_rows;

// Okabe-Ito colours, told apart with red-green colour blindness too; the
// terminal takes the nearest of its 256 colours.
constexpr std::array<OutcomeStyle, all_outcomes.size()> styles = {{
    {'.', "38;5;36", "#009e73", "ok (TEXCPT_PBRK0)"},       // bluish green
    {'X', "1;38;5;166", "#d55e00", "other exception"},      // vermillion
    {'R', "1;38;5;74", "#56b4e9", "still running"},         // sky blue
    {'?', "1;38;5;175", "#cc79a7", "unreadable"},           // reddish purple
    {'-', "2", "#e0e0e0", "not examined"},
    {'M', "1;38;5;214", "#e69f00", "memory fault"},         // orange
}};

// A sequential scale from light to dark (viridis), in order of lightness so
// that it reads in grey and with any colour blindness; the symbols grow in
// weight with it.
constexpr std::array<OutcomeStyle, all_heats.size()> heat_styles = {{
    {'.', "38;5;184", "#fde725", "clean"},
    {':', "38;5;77", "#5ec962", "failed in under 1/4 of the cycles"},
    {'+', "38;5;30", "#21918c", "in 1/4 to under 1/2"},
    {'*', "38;5;61", "#3b528b", "in 1/2 to under all"},
    {'#', "1;38;5;53", "#440154", "in every cycle"},
    {'-', "2", "#ffffff", "not examined"},
}};

constexpr std::string_view row_label_format = "row {:>2}  ";
constexpr std::size_t row_label_width = 8;

}  // namespace

const OutcomeStyle& outcome_style(Outcome outcome) { return styles[static_cast<std::size_t>(outcome)]; }

const OutcomeStyle& heat_style(Heat heat) { return heat_styles[static_cast<std::size_t>(heat)]; }

SoakCells soak_cells(const Report& report) {
    SoakCells cells{};
    if (report.soak) {
        for (const SoakTile& tile : report.soak->tiles) {
            if (tile.place.physical < floor_tiles) {
                cells[tile.place.physical] = &tile;
            }
        }
    }
    return cells;
}

Heat heat_of(const TileReport* tile, const SoakTile* soak, std::uint32_t cycles) {
    const std::uint64_t failed = soak != nullptr ? soak->failed() : 0;
    if (failed == 0) {
        return tile != nullptr ? Heat::Clean : Heat::NotExamined;
    }
    if (failed * 4 < cycles) {
        return Heat::UnderQuarter;
    }
    if (failed * 2 < cycles) {
        return Heat::UnderHalf;
    }
    return failed < cycles ? Heat::UnderAll : Heat::Every;
}

std::array<std::size_t, all_heats.size()> heat_counts(const Report& report) {
    std::array<std::size_t, all_heats.size()> counts{};
    const FloorCells cells = floor_cells(report);
    const SoakCells soak = soak_cells(report);
    const std::uint32_t cycles = report.soak ? report.soak->cycles : 0;
    for (std::size_t k = 0; k < floor_tiles; ++k) {
        ++counts[static_cast<std::size_t>(heat_of(cells[k], soak[k], cycles))];
    }
    return counts;
}

FloorCells floor_cells(const Report& report) {
    FloorCells cells{};
    for (const TileReport& tile : report.tiles) {
        if (tile.physical < floor_tiles) {
            cells[tile.physical] = &tile;
        }
    }
    return cells;
}

MemoryCells memory_cells(const Report& report) {
    MemoryCells cells{};
    if (report.memory) {
        for (const memory_check::TileOutcome& tile : report.memory->tiles) {
            if (tile.place.physical < floor_tiles) {
                cells[tile.place.physical] = &tile;
            }
        }
    }
    return cells;
}

Outcome outcome_of(const TileReport* tile, const memory_check::TileOutcome* memory) {
    if (tile == nullptr) {
        return Outcome::NotExamined;
    }
    switch (tile->state) {
    case TileState::Ok:
        if (memory != nullptr && memory->outcome != memory_check::Outcome::Clean) {
            return memory->outcome == memory_check::Outcome::Faulty ? Outcome::MemoryFault : Outcome::Unreadable;
        }
        return Outcome::Ok;
    case TileState::Exception: return Outcome::Exception;
    case TileState::Running: return Outcome::Running;
    case TileState::Unreadable: return Outcome::Unreadable;
    }
    return Outcome::Unreadable;
}

std::array<std::size_t, all_outcomes.size()> outcome_counts(const Report& report) {
    std::array<std::size_t, all_outcomes.size()> counts{};
    const FloorCells cells = floor_cells(report);
    const MemoryCells memory = memory_cells(report);
    for (std::size_t k = 0; k < floor_tiles; ++k) {
        ++counts[static_cast<std::size_t>(outcome_of(cells[k], memory[k]))];
    }
    return counts;
}

std::vector<Outcome> legend_outcomes(const Report& report) {
    std::vector<Outcome> outcomes;
    for (Outcome outcome : all_outcomes) {
        if (outcome != Outcome::MemoryFault || report.memory) {
            outcomes.push_back(outcome);
        }
    }
    return outcomes;
}

std::string terminal_map(const Report& report, bool color) {
    const FloorCells cells = floor_cells(report);
    const MemoryCells memory = memory_cells(report);
    const SoakCells soak = soak_cells(report);
    const std::uint32_t cycles = report.soak ? report.soak->cycles : 0;
    // One cell's symbol and colour: its outcome, or after a soak its heat.
    auto style_at = [&](std::size_t k) -> const OutcomeStyle& {
        return report.soak ? heat_style(heat_of(cells[k], soak[k], cycles)) : outcome_style(outcome_of(cells[k], memory[k]));
    };
    std::string text = fmt::format("{} ({} rows x {} columns, physical tile = row x {} + column):\n",
                                   report.soak ? fmt::format("Failed cycles of {} on the floor plan", cycles) : "Floor plan",
                                   k7m0_rows,
                                   k7m0_columns, k7m0_columns);
    std::string tens(row_label_width, ' ');
    std::string units(row_label_width, ' ');
    for (std::uint16_t column = 0; column < k7m0_columns; ++column) {
        tens += column % 10 == 0 ? static_cast<char>('0' + column / 10) : ' ';
        units += static_cast<char>('0' + column % 10);
    }
    while (tens.back() == ' ') {
        tens.pop_back();
    }
    text += tens + "\n" + units + "\n";
    for (std::uint16_t row = 0; row < k7m0_rows; ++row) {
        text += fmt::format(row_label_format, row);
        const OutcomeStyle* open = nullptr;
        for (std::uint16_t column = 0; column < k7m0_columns; ++column) {
            const OutcomeStyle& style = style_at(row * k7m0_columns + column);
            if (color && open != &style) {
                text += fmt::format("\x1b[{}m", style.ansi);
                open = &style;
            }
            text += style.symbol;
        }
        if (color) {
            text += "\x1b[0m";
        }
        text += "\n";
    }
    std::string legend = "Legend:";
    auto add = [&](const OutcomeStyle& style, std::size_t count) {
        const std::string symbol = color ? fmt::format("\x1b[{}m{}\x1b[0m", style.ansi, style.symbol) : std::string(1, style.symbol);
        legend += fmt::format("  {} {} {}", symbol, style.label, count);
    };
    if (report.soak) {
        const auto counts = heat_counts(report);
        for (Heat heat : all_heats) {
            add(heat_style(heat), counts[static_cast<std::size_t>(heat)]);
        }
    } else {
        const auto counts = outcome_counts(report);
        for (Outcome outcome : legend_outcomes(report)) {
            add(outcome_style(outcome), counts[static_cast<std::size_t>(outcome)]);
        }
    }
    return text + legend + "\n";
}

std::string human_details(const Report& report, bool color) {
    const Counts counts = report.counts();
    const bool memory_clean = report.memory_result().value_or(Result::Ok) == Result::Ok;
    const bool soak_clean = !report.soak || report.soak->tiles.empty();
    if (report.tiles.empty() ||
        (counts.total() == floor_tiles && counts.ok == counts.total() && memory_clean && soak_clean)) {
        return "";
    }
    std::string text;
    if (const std::string stops = stops_text(report); !stops.empty()) {
        text += "\n" + stops;
    }
    return text + "\n" + terminal_map(report, color);
}

std::optional<ColorMode> color_mode_from_name(std::string_view name) {
    if (name == "auto") {
        return ColorMode::Auto;
    }
    if (name == "always") {
        return ColorMode::Always;
    }
    if (name == "never") {
        return ColorMode::Never;
    }
    return std::nullopt;
}

bool use_color(ColorMode mode, bool is_terminal, const char* no_color) {
    switch (mode) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    case ColorMode::Auto: break;
    }
    return is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace vyx_diag
