// The floor plan in a terminal: one character per tile, rows top down as
// the physical numbering runs, with colour runs only where the outcome
// changes so that a colourless copy (a log file) reads the same.
#include "vyx_diag/floor_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checks/registry.hpp"

namespace vyx_diag {

namespace {

using vyx_exchange::k7m0_columns;
using vyx_exchange::k7m0_rows;

// The label is "row ", the row number right-aligned in two places and two spaces, which is 4 + 2 +
// 2 = 8 characters; the header lines below are indented by this width so their digits line up over
// the cells.
constexpr std::string_view row_label_format = "row {:>2}  ";
constexpr std::size_t row_label_width = 8;

}  // namespace

// Every registered check paints its own tiles into one shared plan, in the registry's order.
FloorPlan floor_plan(const Report& report) {
    FloorPlan plan;
    for (const Check* check : all_checks()) {
        check->paint(report, plan);
    }
    return plan;
}

// True as soon as any registered check places tiles for this report.
bool places_tiles(const Report& report) {
    return std::ranges::any_of(all_checks(), [&](const Check* check) { return check->places_tiles(report); });
}

std::string terminal_map(const Report& report, bool color) {
    const FloorPlan plan = floor_plan(report);
    std::string text = fmt::format("{} ({} rows x {} columns, physical tile = row x {} + column):\n", plan.heading,
                                   k7m0_rows, k7m0_columns, k7m0_columns);
    std::string tens(row_label_width, ' ');
    std::string units(row_label_width, ' ');
    // The column numbers take two header lines: the tens digit appears only over columns that are
    // multiples of ten. For example, column 23 shows a blank above a 3.
    for (std::uint16_t column = 0; column < k7m0_columns; ++column) {
        tens += column % 10 == 0 ? static_cast<char>('0' + column / 10) : ' ';
        units += static_cast<char>('0' + column % 10);
    }
    // Trims the blanks after the last tens digit so the header line has no trailing spaces.
    while (tens.back() == ' ') {
        tens.pop_back();
    }
    text += tens + "\n" + units + "\n";
    for (std::uint16_t row = 0; row < k7m0_rows; ++row) {
        text += fmt::format(row_label_format, row);
        // The style whose escape was last written, compared by address, so a run of equal cells
        // costs one escape.
        const CellStyle* open = nullptr;
        for (std::uint16_t column = 0; column < k7m0_columns; ++column) {
            const CellStyle& style = *plan.cells[row * k7m0_columns + column];
            if (color && open != &style) {
                text += fmt::format("\x1b[{}m", style.ansi);
                open = &style;
            }
            text += style.symbol;
        }
        // The colour is reset at each row's end so it does not carry into the next row's label.
        if (color) {
            text += "\x1b[0m";
        }
        text += "\n";
    }
    std::string legend = "Legend:";
    for (const CellStyle* style : plan.legend) {
        const std::string symbol =
            color ? fmt::format("\x1b[{}m{}\x1b[0m", style->ansi, style->symbol) : std::string(1, style->symbol);
        legend += fmt::format("  {} {} {}", symbol, style->label, plan.count(style));
    }
    return text + legend + "\n";
}

std::string human_details(const Report& report, bool color) {
    const Counts counts = report.counts();
    // No details are shown when no check places tiles, or when every floor tile is counted and the
    // checks passed.
    if (!places_tiles(report) || (counts.total() == floor_tiles && checks_result(report) == Result::Ok)) {
        return "";
    }
    std::string text;
    for (const Check* check : all_checks()) {
        if (const std::string details = check->details(report); !details.empty()) {
            text += "\n" + details;
        }
    }
    return text + "\n" + terminal_map(report, color);
}

}  // namespace vyx_diag
