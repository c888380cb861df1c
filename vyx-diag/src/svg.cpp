// The floor plan as an SVG picture, written with the XML writer of xml.hpp.
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "checks/registry.hpp"
#include "vyx_diag/floor_map.hpp"
#include "xml.hpp"

namespace vyx_diag {

namespace {

using vyx_exchange::k7m0_columns;
using vyx_exchange::k7m0_rows;

// With a 14-unit pitch and 12-unit squares, neighbouring tiles are separated by a 2-unit gap.
constexpr double pitch = 14;      // tile to tile
constexpr double tile_size = 12;  // drawn square
constexpr double grid_left = 64;
constexpr double grid_top = 104;
constexpr double grid_width = pitch * k7m0_columns;
constexpr double grid_height = pitch * k7m0_rows;
// The picture is the 64-unit left margin, the grid and a 24-unit right margin. The legend starts
// 28 units below the grid, and the height leaves 40 units for the first legend line; svg_map adds
// the height of any further lines.
constexpr double picture_width = grid_left + grid_width + 24;
constexpr double legend_top = grid_top + grid_height + 28;
constexpr double legend_line = 20;
constexpr double picture_height = legend_top + 40;

// Where each legend entry starts: left to right, on a new line when the
// next would pass the picture's right edge.
struct LegendEntry {
    const CellStyle* style;
    std::string label;
    double x;
    double y;
};
// Each label's width is estimated as 12 + 5 + 7 units per character; for "ok (100)" that is 12 + 5
// + 56 = 73. The next entry starts 24 units after that width.
std::vector<LegendEntry> legend_entries(const FloorPlan& plan) {
    // Each legend style is paired with its tile count, in legend order.
    std::vector<std::pair<const CellStyle*, std::size_t>> shown;
    for (const CellStyle* style : plan.legend) {
        shown.emplace_back(style, plan.count(style));
    }
    std::vector<LegendEntry> entries;
    double x = grid_left;
    double y = legend_top;
    for (const auto& [style, total] : shown) {
        std::string label = fmt::format("{} ({})", style->label, total);
        const double width = tile_size + 5 + 7.0 * static_cast<double>(label.size());
        // The x > grid_left test means a line's first entry is never moved. An entry wider than
        // the picture still gets a line of its own, instead of wrapping forever.
        if (x > grid_left && x + width > picture_width) {
            x = grid_left;
            y += legend_line;
        }
        entries.push_back({style, std::move(label), x, y});
        x += width + 24;
    }
    return entries;
}

std::string number(double value) { return fmt::format("{:g}", value); }

// Zero, negative or unconvertible times print as "-". The cast drops any fractional seconds.
std::string utc_time(double seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (seconds <= 0 || gmtime_r(&time, &parts) == nullptr) {
        return "-";
    }
    char text[32];
    // The 32-byte buffer holds the 23-character "YYYY-MM-DD HH:MM:SS UTC" plus its terminator.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

// For example, row 0 column 0 gives (64 + 6, 104 + 6) = (70, 110), and row 2 column 3 gives (64 +
// 42 + 6, 104 + 28 + 6) = (112, 138).
std::array<double, 2> svg_tile_centre(std::uint16_t row, std::uint16_t column) {
    return {grid_left + column * pitch + tile_size / 2, grid_top + row * pitch + tile_size / 2};
}

std::string svg_map(const Report& report) {
    const Counts counts = report.counts();
    const std::string summary =
        fmt::format("{} tiles examined: {} ok, {} exception, {} running, {} unreadable; result {}", counts.total(),
                    counts.ok, counts.exception, counts.running, counts.unreadable, result_name(report.result));
    // The checks' own lines under the caption.
    std::vector<std::string> captions;
    // Checks that return no caption add nothing. The same lines feed both the document title and
    // the visible caption text.
    for (const Check* check : all_checks()) {
        if (auto caption = check->caption(report)) {
            captions.push_back(std::move(*caption));
        }
    }
    // The whole summary and every caption are joined with "; " into one line for the picture's
    // title.
    std::string title = "VYX floor plan: " + summary;
    for (const std::string& caption : captions) {
        title += "; " + caption;
    }
    // When tool_version is empty, only "vyx-diag" is printed.
    const std::string device = fmt::format("{} device {} ({}), configuration {}, finished {}", report.backend,
                                           report.device_path, report.tool_version.empty() ? "vyx-diag" : "vyx-diag " + report.tool_version,
                                           report.configuration, utc_time(report.finished_at));
    const FloorPlan plan = floor_plan(report);
    const std::vector<LegendEntry> legend = legend_entries(plan);
    // Each wrapped legend line adds 20 units of height: two wraps put the last entry 40 below
    // legend_top, so the height grows by 40.
    const double height = picture_height + (legend.back().y - legend_top);
    XmlWriter svg;
    // The width, height and viewBox match, so one user unit is one pixel.
    svg.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                     {"version", "1.1"},
                     {"width", number(picture_width)},
                     {"height", number(height)},
                     {"viewBox", fmt::format("0 0 {} {}", number(picture_width), number(height))},
                     {"font-family", "DejaVu Sans, Verdana, sans-serif"}});
    svg.element("title", {}, title);
    svg.element("desc", {}, device);
    // A white background fills the whole picture.
    svg.empty("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});

    // Caption: what was examined and how it ended.
    svg.element("text", {{"x", number(grid_left)}, {"y", "26"}, {"font-size", "16"}, {"font-weight", "bold"}},
                "VYX floor plan: " + summary);
    svg.element("text", {{"x", number(grid_left)}, {"y", "46"}, {"font-size", "11"}, {"fill", "#444444"}}, device);
    // Caption lines start at y = 62 and are 14 apart. The error line, if any, follows the last
    // caption.
    double line = 62;
    for (const std::string& caption : captions) {
        svg.element("text", {{"x", number(grid_left)}, {"y", number(line)}, {"font-size", "11"}, {"fill", "#222222"}},
                    caption);
        line += 14;
    }
    if (report.error) {
        svg.element("text", {{"x", number(grid_left)}, {"y", number(line)}, {"font-size", "11"}, {"fill", "#d55e00"}},
                    "error: " + *report.error);
    }

    // Axes: columns across the top, rows down the left.
    svg.open("g", {{"font-size", "9"}, {"fill", "#333333"}, {"text-anchor", "middle"}});
    svg.element("text", {{"x", number(grid_left + grid_width / 2)}, {"y", number(grid_top - 22)}, {"font-size", "11"}},
                "column");
    // Every fourth column is labelled, then the step drops to 3 after 60, giving labels 0, 4, …,
    // 60, 63.
    for (std::uint16_t column = 0; column < k7m0_columns; column += column == 60 ? 3 : 4) {
        svg.element("text", {{"x", number(svg_tile_centre(0, column)[0])}, {"y", number(grid_top - 6)}},
                    std::to_string(column));
    }
    svg.close();
    svg.open("g", {{"font-size", "9"}, {"fill", "#333333"}, {"text-anchor", "end"}});
    // The label is rotated by -90 degrees so it reads from bottom to top beside the row numbers.
    svg.element("text", {{"x", number(grid_left - 26)}, {"y", number(grid_top + grid_height / 2)}, {"font-size", "11"},
                         {"transform", fmt::format("rotate(-90 {} {})", number(grid_left - 30), number(grid_top + grid_height / 2))}},
                "row");
    for (std::uint16_t row = 0; row < k7m0_rows; ++row) {
        // The +3 moves the 9-unit text's baseline down so each number sits level with its tile's
        // centre.
        svg.element("text", {{"x", number(grid_left - 6)}, {"y", number(svg_tile_centre(row, 0)[1] + 3)}},
                    std::to_string(row));
    }
    svg.close();

    // The tiles.
    svg.open("g", {{"id", "tiles"}});
    for (std::uint16_t row = 0; row < k7m0_rows; ++row) {
        for (std::uint16_t column = 0; column < k7m0_columns; ++column) {
            // The index is row-major: row 2, column 5 is 2 * k7m0_columns + 5, and plan.cells is
            // indexed the same way.
            const std::size_t physical = row * k7m0_columns + column;
            const CellStyle& style = *plan.cells[physical];
            const auto [x, y] = svg_tile_centre(row, column);
            XmlWriter::Attributes attributes = {{"x", number(x - tile_size / 2)},
                                                {"y", number(y - tile_size / 2)},
                                                {"width", number(tile_size)},
                                                {"height", number(tile_size)},
                                                {"fill", std::string(style.fill)}};
            // An empty stroke means the tile is drawn without an outline.
            if (!style.stroke.empty()) {
                attributes.emplace_back("stroke", std::string(style.stroke));
                attributes.emplace_back("stroke-width", "0.5");
            }
            // Every check appends its own text for this tile to one shared string, which becomes
            // the tile's tooltip.
            std::string title;
            for (const Check* check : all_checks()) {
                check->describe(report, plan, physical, title);
            }
            // The rect is opened rather than emitted empty so the title can be its child, which
            // viewers show as a tooltip.
            svg.open("rect", attributes);
            svg.element("title", {}, title);
            svg.close();
        }
    }
    svg.close();

    // Legend with counts.
    svg.open("g", {{"font-size", "11"}, {"fill", "#222222"}});
    for (const LegendEntry& entry : legend) {
        svg.empty("rect", {{"x", number(entry.x)},
                           {"y", number(entry.y)},
                           {"width", number(tile_size)},
                           {"height", number(tile_size)},
                           {"fill", std::string(entry.style->fill)},
                           {"stroke", "#888888"},
                           {"stroke-width", "0.5"}});
        // The label starts 5 units right of the 12-unit swatch. Its baseline at y + 10 lines it up
        // with the swatch.
        svg.element("text", {{"x", number(entry.x + tile_size + 5)}, {"y", number(entry.y + 10)}}, entry.label);
    }
    svg.close();
    return svg.finish();
}

}  // namespace vyx_diag
