// The host-link check in a run: its options, its measurements on the loaded
// device and its part in the human summary, the JSON section and the metrics.
#include "checks/link/link.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "json_fields.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/text.hpp"
#include "vyx_hw/registers.hpp"
#include "xml.hpp"

namespace vyx_diag::link_check {

namespace {

using nlohmann::json;
using Seconds = std::chrono::duration<double>;

// Rate figures are written to this family with no figure label, as link_metrics gives them none.
// Their only extra label is statistic (min, median or p99), and values are in bytes per second.
constexpr MetricFamily bandwidth_family{
    "vyx_diag_link_bandwidth_bytes_per_second",
    "Bytes of tile images the host link delivered per second during the load, by statistic (min, median, p99)."};
// Takes one sample per rate figure, carrying only the run's labels, in bytes per second as
// Settings::threshold converts it.
constexpr MetricFamily bandwidth_threshold_family{
    "vyx_diag_link_bandwidth_threshold_bytes_per_second",
    "The load bandwidth's threshold: its median must reach it."};
// Round-trip figures go here in seconds, each sample labelled by its figure key and by its
// statistic.
constexpr MetricFamily seconds_family{
    "vyx_diag_link_seconds",
    "Host link round trips (mark_round_trip, register_access, tdi_round_trip), by statistic (min, median, p99)."};
constexpr MetricFamily seconds_threshold_family{
    "vyx_diag_link_threshold_seconds", "A round trip's threshold: its 99th percentile must stay within it."};
// One sample per examined report: the number of figures whose beyond() holds, written even when it
// is zero.
constexpr MetricFamily beyond_family{"vyx_diag_link_figures_beyond_threshold",
                                     "Host link figures beyond their thresholds (0 to 4)."};

// Bounds of a saved report's record, far above what a run writes.
constexpr std::size_t max_saved_problems = 16;
// Caps the cycles array that record_from_json reads, and each cycle in it is further held to
// all_figures.size() entries.
constexpr std::size_t max_saved_cycles = 1'000'000;

// Rates are in bytes per second and durations in seconds. For example, 2.5e9 gives "2.50 GB/s" and
// 0.0000123 gives "12.3 us".
std::string value_text(Figure figure, double value) {
    return is_rate(figure) ? fmt::format("{:.2f} GB/s", value / 1e9) : fmt::format("{:.1f} us", value * 1e6);
}

// A round trip with a threshold of 5e-5 s gives "p99 <= 50.0 us", and a rate threshold of 1e9
// gives "median >= 1.00 GB/s".
std::string threshold_text(const Measurement& m) {
    return fmt::format("{} {}", is_rate(m.figure) ? "median >=" : "p99 <=", value_text(m.figure, m.threshold));
}

// Names the statistic that is set against the threshold, in the JSON's "compared" member, the
// summary and the chart.
std::string_view compared_name(Figure figure) { return is_rate(figure) ? "median" : "p99"; }

// An examined record fails on any problem, even when every measured figure is within bounds. So a
// timing that could not be taken fails the check.
Result record_result(const Record& record, const Report& report) {
    // An unexamined record, for example a cycle in which examine never ran, adopts the report's
    // overall result.
    if (!record.examined) {
        return report.result;
    }
    const bool sound = record.problems.empty() && std::ranges::none_of(record.figures, &Measurement::beyond);
    return sound ? Result::Ok : Result::Failed;
}

// The members unit, compared and beyond are derived on writing. measurements_from_json reads none
// of them back, because beyond() recomputes the comparison from the stored numbers.
json measurement_json(const Measurement& m) {
    return {{"figure", figure_key(m.figure)},
            {"unit", is_rate(m.figure) ? "bytes_per_second" : "seconds"},
            {"samples", m.stats.samples},
            {"min", m.stats.min},
            {"median", m.stats.median},
            {"p99", m.stats.p99},
            {"compared", compared_name(m.figure)},
            {"threshold", m.threshold},
            {"beyond", m.beyond()}};
}

// Keeps the record's order of figures.
json measurements_json(const std::vector<Measurement>& figures) {
    json out = json::array();
    for (const Measurement& m : figures) {
        out.push_back(measurement_json(m));
    }
    return out;
}

// Reading stops at the first unknown or repeated figure. It returns what was read so far and
// leaves the failure in `fields`.
std::vector<Measurement> measurements_from_json(const json& array, JsonFields& fields) {
    constexpr const char* where = "checks[].figures[].";
    std::vector<Measurement> figures;
    for (const json& entry : array) {
        // A missing figure member and an unrecognised key are refused alike.
        const auto figure = figure_from_key(fields.text(entry, "figure", where).value_or(""));
        if (!figure) {
            fields.fail("checks[].figures[].figure is not a figure of the link check");
            return figures;
        }
        // The search is linear over the figures already read. The callers keep arrays to
        // all_figures.size() entries, so it stays short.
        if (std::ranges::any_of(figures, [&](const Measurement& m) { return m.figure == *figure; })) {
            fields.fail(fmt::format("checks[].figures[]: {} appears twice", figure_key(*figure)));
            return figures;
        }
        Measurement m;
        m.figure = *figure;
        // A missing sample count reads as 0.
        m.stats.samples = fields.number(entry, "samples", where).value_or(0);
        m.stats.min = fields.real(entry, "min");
        m.stats.median = fields.real(entry, "median");
        m.stats.p99 = fields.real(entry, "p99");
        m.threshold = fields.real(entry, "threshold");
        figures.push_back(m);
    }
    // Sorts by Figure value, so the saved order of entries does not change the record.
    std::ranges::sort(figures, {}, &Measurement::figure);
    return figures;
}

// Times `operation` `repetitions` times on the device's clock; nothing and
// the first failure in `problem` when one fails.
template <typename Operation>
std::vector<double> timed(vyx_driver::Device& device, std::uint32_t repetitions, Operation operation,
                          std::string& problem) {
    // With zero repetitions this returns no samples, and add_figure then records nothing for the
    // figure.
    std::vector<double> samples;
    for (std::uint32_t i = 0; i < repetitions; ++i) {
        // Both ends are read from the device node's clock. The difference is turned into seconds
        // as a double.
        const auto start = device.node().now();
        if (auto done = operation(); !done) {
            // Samples taken before the failure are dropped, so a partly failed timing adds no
            // figure at all.
            problem = done.error().message();
            return {};
        }
        samples.push_back(Seconds(device.node().now() - start).count());
    }
    return samples;
}

// summarize gives nothing for empty samples, so a figure that could not be timed is left out
// rather than stored with zeros. The threshold is taken from the record's settings at this moment.
void add_figure(Record& record, Figure figure, std::vector<double> samples) {
    if (auto stats = summarize(std::move(samples))) {
        record.figures.push_back({figure, *stats, record.settings.threshold(figure)});
    }
}

// Builds four parts in order: a count line, a table, one line per figure beyond its threshold and
// one line per problem. In a soak it adds a final line of ranges.
std::string link_human(const Report& report) {
    const Record* record = report.checks.find<Record>();
    // An unexamined record says nothing, even though its result may still fail.
    if (record == nullptr || !record->examined) {
        return "";
    }
    const auto beyond = std::ranges::count_if(record->figures, &Measurement::beyond);
    // For example, four figures with one beyond gives "link check: 4 figures measured, 1 beyond
    // its threshold".
    std::string text = fmt::format("link check: {} figure{} measured, {} beyond {} threshold\n", record->figures.size(),
                                   record->figures.size() == 1 ? "" : "s", beyond, beyond == 1 ? "its" : "their");
    // The table heading is printed only when at least one row will follow.
    if (!record->figures.empty()) {
        text += fmt::format("{:<16} {:>7} {:>11} {:>11} {:>11}  {}\n", "figure", "samples", "min", "median", "p99",
                            "threshold");
    }
    for (const Measurement& m : record->figures) {
        text += fmt::format("{:<16} {:>7} {:>11} {:>11} {:>11}  {}{}\n", figure_title(m.figure), m.stats.samples,
                            value_text(m.figure, m.stats.min), value_text(m.figure, m.stats.median),
                            value_text(m.figure, m.stats.p99), threshold_text(m), m.beyond() ? "  BEYOND" : "");
    }
    for (const Measurement& m : record->figures) {
        if (m.beyond()) {
            // The device path and the problems are passed through terminal_safe, since they may
            // come from a report read back from JSON.
            text += fmt::format("{}: {} {} {} is beyond its threshold ({} {})\n", terminal_safe(report.device_path),
                                figure_title(m.figure), compared_name(m.figure), value_text(m.figure, m.compared()),
                                is_rate(m.figure) ? "at least" : "at most", value_text(m.figure, m.threshold));
        }
    }
    for (const std::string& problem : record->problems) {
        text += fmt::format("{}: {}\n", terminal_safe(report.device_path), terminal_safe(problem));
    }
    // A soak: the compared statistic of each figure over the cycles.
    if (record->cycles.size() > 1) {
        // Shown only when more than one cycle was kept. For each figure it gives the lowest and
        // highest compared statistic over all cycles, and skips figures measured in no cycle.
        text += fmt::format("link figures over {} cycles (lowest to highest):", record->cycles.size());
        for (Figure figure : all_figures) {
            std::vector<double> values;
            for (const auto& cycle : record->cycles) {
                for (const Measurement& m : cycle) {
                    if (m.figure == figure) {
                        values.push_back(m.compared());
                    }
                }
            }
            if (!values.empty()) {
                const auto [low, high] = std::ranges::minmax(values);
                text += fmt::format(" {} {} {} to {};", figure_title(figure), compared_name(figure),
                                    value_text(figure, low), value_text(figure, high));
            }
        }
        // Turns the last figure's trailing ';' into the line's end. When no figure had values,
        // this replaces the heading's ':' instead.
        text.back() = '\n';
    }
    return text;
}

// Writes nothing for a report without an examined record.
void link_metrics(const Report& report, const Labels& labels, Metrics& metrics) {
    const Record* record = report.checks.find<Record>();
    if (record == nullptr || !record->examined) {
        return;
    }
    // Copies the run's labels and appends the figure's own labels, so every sample starts with
    // `labels` as Check::metrics requires.
    auto with = [&](Labels more) {
        Labels all = labels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    metrics.declare(bandwidth_family);
    metrics.declare(bandwidth_threshold_family);
    metrics.declare(seconds_family);
    metrics.declare(seconds_threshold_family);
    for (const Measurement& m : record->figures) {
        // Only round-trip figures carry a figure label. The rate figure's family already names it.
        const Labels figure = is_rate(m.figure) ? Labels{} : Labels{{"figure", std::string(figure_key(m.figure))}};
        const MetricFamily& values = is_rate(m.figure) ? bandwidth_family : seconds_family;
        // Writes three samples per figure, one for each statistic, under the same labels plus
        // statistic.
        for (const auto& [statistic, value] : {std::pair{"min", m.stats.min}, std::pair{"median", m.stats.median},
                                               std::pair{"p99", m.stats.p99}}) {
            Labels all = with(figure);
            all.emplace_back("statistic", statistic);
            metrics.add(values, std::move(all), value);
        }
        metrics.add(is_rate(m.figure) ? bandwidth_threshold_family : seconds_threshold_family, with(figure),
                    m.threshold);
    }
    metrics.add(beyond_family, labels,
                static_cast<double>(std::ranges::count_if(record->figures, &Measurement::beyond)));
}

// Each figure a panel, each device a bar of the compared statistic against
// the threshold's line: the slow board stands out in its colour.
std::string link_chart(const RunReport& run) {
    // Layout in SVG user units: the names sit left of bars_left, and bars may span bars_width.
    constexpr double width = 560;
    constexpr double bars_left = 96;
    constexpr double bars_width = 360;
    constexpr double row = 16;
    // Each figure's panel is 28 units plus one 16-unit row per device. Three devices give 28 + 48
    // = 76, and four figures would then make the height 40 + 4 × 76 = 344.
    const double panel = 28 + row * static_cast<double>(run.devices.size());
    const double height = 40 + panel * static_cast<double>(all_figures.size());
    auto number = [](double value) { return fmt::format("{:.1f}", value); };
    XmlWriter svg;
    svg.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                     {"width", number(width)},
                     {"height", number(height)},
                     {"viewBox", fmt::format("0 0 {} {}", number(width), number(height))},
                     {"font-family", "sans-serif"},
                     {"font-size", "11"}});
    svg.element("title", {}, fmt::format("host link of {} devices against the link check's thresholds", run.devices.size()));
    svg.empty("rect", {{"width", number(width)}, {"height", number(height)}, {"fill", "#ffffff"}});
    svg.element("text", {{"x", "8"}, {"y", "20"}, {"font-size", "14"}},
                fmt::format("Host link of {} devices: each figure against its threshold", run.devices.size()));
    double top = 40;
    for (Figure figure : all_figures) {
        std::vector<const Measurement*> shown;
        // The scale is the largest threshold or compared value of any device for this figure. It
        // gets 15% headroom, so the longest bar or line ends at about 313 of the 360 units.
        double scale = 0;
        for (const Report& device : run.devices) {
            const Record* record = device.checks.find<Record>();
            const Measurement* m = record != nullptr ? record->find(figure) : nullptr;
            shown.push_back(m);
            if (m != nullptr) {
                scale = std::max({scale, m->threshold, m->compared()});
            }
        }
        // Uses 1 when no device measured the figure, which avoids dividing by zero below.
        scale = scale > 0 ? scale * 1.15 : 1;
        // Picks the first device that measured the figure. Its threshold titles the panel and
        // places the dashed line for every device.
        const Measurement* any = nullptr;
        for (const Measurement* m : shown) {
            any = any != nullptr ? any : m;
        }
        svg.element("text", {{"x", "8"}, {"y", number(top + 12)}, {"font-weight", "bold"}},
                    any != nullptr ? fmt::format("{}: {} ({} {})", figure_title(figure), compared_name(figure),
                                                 is_rate(figure) ? "at least" : "at most",
                                                 value_text(figure, any->threshold))
                                   : std::string(figure_title(figure)));
        for (std::size_t i = 0; i < run.devices.size(); ++i) {
            const double y = top + 20 + row * static_cast<double>(i);
            const std::string name = device_name(run.devices[i].device_path);
            svg.element("text", {{"x", "8"}, {"y", number(y + 10)}}, name);
            const Measurement* m = shown[i];
            if (m == nullptr) {
                svg.element("text", {{"x", number(bars_left)}, {"y", number(y + 10)}, {"fill", "#666666"}},
                            "not measured");
                continue;
            }
            // The bar is proportional to the compared value, with a floor of 1 unit so a tiny
            // value stays visible. For example, 40 us against a 60 us scale gives 360 × 40 / 60 =
            // 240.
            const double length = std::max(1.0, bars_width * m->compared() / scale);
            // Opened rather than written empty, so the title child becomes the bar's hover
            // tooltip. It is closed after that child. Beyond bars are orange-red and the others
            // green.
            svg.open("rect", {{"x", number(bars_left)},
                              {"y", number(y + 2)},
                              {"width", number(length)},
                              {"height", "10"},
                              {"fill", m->beyond() ? "#d55e00" : "#009e73"}});
            svg.element("title", {}, fmt::format("{} {} {} {}, threshold {} {}{}", name, figure_title(figure),
                                                 compared_name(figure), value_text(figure, m->compared()),
                                                 is_rate(figure) ? "at least" : "at most",
                                                 value_text(figure, m->threshold), m->beyond() ? ": beyond" : ""));
            svg.close();
            svg.element("text", {{"x", number(bars_left + length + 4)}, {"y", number(y + 10)}},
                        value_text(figure, m->compared()) + (m->beyond() ? " beyond" : ""));
        }
        if (any != nullptr) {
            // Draws the threshold on the same scale as the bars. A bar that crosses this line is a
            // rate that passed or a round trip that failed.
            const double x = bars_left + bars_width * any->threshold / scale;
            svg.empty("line", {{"x1", number(x)},
                               {"y1", number(top + 16)},
                               {"x2", number(x)},
                               {"y2", number(top + panel - 6)},
                               {"stroke", "#000000"},
                               {"stroke-dasharray", "3,2"}});
        }
        top += panel;
    }
    return svg.finish();
}

// A threshold: a finite number above 0, at most a billion.
CLI::Validator above_zero() { return positive_number(1e9, "a number", "NUMBER above 0"); }

// The run first calls add_options to place Settings in settings.own, then start to copy them into
// a fresh Record. It then calls examine on the loaded device. result, human, record_json, metrics
// and devices_picture all read that Record afterwards, and carry_over threads the soak's cycles
// from one report to the next.
class Link final : public vyx_diag::Check {
public:
    std::string_view name() const override { return "link"; }
    std::string_view description() const override {
        return "how fast the host reaches each device: load bandwidth, mark round trip, register access and TDI "
               "round trip, each against its threshold: see the --link- options";
    }

    void add_options(CLI::App& app, CheckSettings& settings) const override {
        // put creates this check's Settings with their defaults. The options then bind to its
        // fields, so parsing writes the user's values straight into settings.own.
        Settings& own = settings.own.put<Settings>();
        // Repetitions are held to 1 through 100000. capture_default_str shows each default in
        // --help.
        app.add_option("--link-repetitions", own.repetitions,
                       "link check: register accesses and TDI instructions timed on each device")
            ->check(CLI::Range(1u, 100000u))
            ->capture_default_str();
        app.add_option("--link-min-bandwidth", own.min_bandwidth_gb,
                       "link check: the least median load bandwidth, in GB/s (1e9 bytes per second)")
            ->check(above_zero())
            ->capture_default_str();
        app.add_option("--link-max-mark-round-trip", own.max_mark_round_trip_us,
                       "link check: the most a host sync mark's round trip may take, 99th percentile, in microseconds")
            ->check(above_zero())
            ->capture_default_str();
        app.add_option("--link-max-register-access", own.max_register_access_us,
                       "link check: the most a configuration-window read and write may take, 99th percentile, in "
                       "microseconds")
            ->check(above_zero())
            ->capture_default_str();
        app.add_option("--link-max-tdi-round-trip", own.max_tdi_round_trip_us,
                       "link check: the most one tile-debug instruction may take, 99th percentile, in microseconds")
            ->check(above_zero())
            ->capture_default_str();
    }

    // The thresholds are copied into the record here, so later steps compare against the record's
    // copy. Default Settings are used when add_options never ran.
    void start(const CheckSettings& settings, Report& report) const override {
        const Settings* own = settings.own.find<Settings>();
        report.checks.put<Record>().settings = own != nullptr ? *own : Settings{};
    }

    // Returning true makes the run time each handshake of the load and pass those timings in
    // Examination::load.
    bool times_load() const override { return true; }

    void examine(const Examination& examination, Report& report) const override {
        Record* record = report.checks.find<Record>();
        // Without a record, start did not run for this report, and nothing is measured.
        if (record == nullptr) {
            return;
        }
        examination.progress.show("timing the host link");
        record->examined = true;
        // Clears the previous cycle's figures and problems, but cycles is left alone so a soak
        // keeps accumulating.
        record->figures.clear();
        record->problems.clear();
        if (examination.load != nullptr) {
            LoadSamples load = load_samples(*examination.load);
            add_figure(*record, Figure::LoadBandwidth, std::move(load.bandwidth));
            add_figure(*record, Figure::MarkRoundTrip, std::move(load.mark));
        }
        // Also covers a load that was timed but produced no samples, for example one without an
        // ExecuteSentinel handshake, since add_figure then adds neither figure.
        if (record->figures.size() < 2) {
            record->problems.push_back("load bandwidth and mark round trip not measured: the load was not timed");
        }
        // A tile stopped where it should be: its context 0 takes the TDI
        // instruction, and its TDI data word is the register read and written.
        const auto stopped = std::ranges::find(report.tiles, TileState::Ok, &TileReport::state);
        // The first tile in report order whose state is Ok is used for both register and TDI
        // timings. Without such a tile, neither is measured.
        if (stopped == report.tiles.end()) {
            record->problems.push_back("register access and TDI round trip not measured: no tile stopped on TEXCPT_PBRK0");
        } else {
            vyx_driver::Device& device = examination.device;
            const std::uint16_t tile = stopped->physical;
            const std::uint32_t repetitions = record->settings.repetitions;
            std::string problem;
            // Each sample is one read of TILE_DEBUG_TDI_DATA followed by a write of the value just
            // read. The register therefore ends as it was found, and a failed read skips the
            // write.
            add_figure(*record, Figure::RegisterAccess, timed(device, repetitions, [&]() -> vyx_driver::Result<void> {
                auto value = device.read_tile_debug(tile, vyx_hw::TILE_DEBUG_TDI_DATA);
                if (!value) {
                    return std::unexpected(value.error());
                }
                return device.write_tile_debug(tile, vyx_hw::TILE_DEBUG_TDI_DATA, *value);
            }, problem));
            if (!problem.empty()) {
                record->problems.push_back("register access not measured: " + problem);
                // Cleared because timed only sets `problem` on failure. A leftover message would
                // otherwise be reported again as the TDI failure.
                problem.clear();
            }
            add_figure(*record, Figure::TdiRoundTrip, timed(device, repetitions, [&] {
                // Runs TDI_GET_STATUS on context 0 of the same tile for every repetition.
                return device.execute_tile_instruction(tile, 0, vyx_hw::TDI_GET_STATUS);
            }, problem));
            if (!problem.empty()) {
                record->problems.push_back("TDI round trip not measured: " + problem);
            }
        }
        // Outside a soak, cycles stays empty. In a soak, carry_over has already moved the earlier
        // cycles in, so this appends the current one.
        if (examination.settings.soak()) {
            record->cycles.push_back(record->figures);
        }
    }

    std::optional<Result> result(const Report& report) const override {
        const Record* record = report.checks.find<Record>();
        return record != nullptr ? std::optional(record_result(*record, report)) : std::nullopt;
    }

    std::string human(const Report& report) const override { return link_human(report); }

    // The result is recomputed from the record rather than stored. Each problem passes through
    // text_json.
    std::optional<json> record_json(const Report& report) const override {
        const Record* record = report.checks.find<Record>();
        if (record == nullptr) {
            return std::nullopt;
        }
        json problems = json::array();
        for (const std::string& problem : record->problems) {
            problems.push_back(text_json(problem));
        }
        json cycles = json::array();
        for (const auto& cycle : record->cycles) {
            cycles.push_back(measurements_json(cycle));
        }
        return json{{"name", name()},
                    {"result", result_name(record_result(*record, report))},
                    {"examined", record->examined},
                    {"repetitions", record->settings.repetitions},
                    {"figures", measurements_json(record->figures)},
                    {"problems", std::move(problems)},
                    {"cycles", std::move(cycles)}};
    }

    void record_from_json(const json& entry, JsonFields& fields, Report& report) const override {
        // put replaces any record already in the report. Thresholds are not restored into
        // settings, because each saved measurement carries its own.
        Record& record = report.checks.put<Record>();
        const json* examined = fields.field(entry, "examined", json::value_t::boolean, "checks[].");
        // examined is true only for a boolean true. Anything else reads as false, with the type
        // complaint left to fields.field.
        record.examined = examined != nullptr && examined->is_boolean() && examined->get<bool>();
        record.settings.repetitions = fields.number(entry, "repetitions", "checks[].").value_or(0);
        if (const json* figures = bounded_array(entry, "figures", all_figures.size(), fields, "checks[].")) {
            record.figures = measurements_from_json(*figures, fields);
        }
        if (const json* problems = bounded_array(entry, "problems", max_saved_problems, fields, "checks[].")) {
            for (const json& problem : *problems) {
                if (!problem.is_string()) {
                    fields.fail("checks[].problems[] is not text");
                    // Stops at the first problem that is not a string, so cycles after it are not
                    // read.
                    return;
                }
                record.problems.push_back(problem.get<std::string>());
            }
        }
        if (const json* cycles = bounded_array(entry, "cycles", max_saved_cycles, fields, "checks[].")) {
            for (const json& cycle : *cycles) {
                // Each cycle must be an array of at most all_figures.size() entries. Its entries
                // are then checked like the top-level figures.
                if (!cycle.is_array() || cycle.size() > all_figures.size()) {
                    fields.fail("checks[].cycles[] is not a list of figures");
                    return;
                }
                record.cycles.push_back(measurements_from_json(cycle, fields));
            }
        }
    }

    void metrics(const Report& report, const Labels& labels, Metrics& metrics) const override {
        link_metrics(report, labels, metrics);
    }

    std::optional<std::string> devices_picture(const RunReport& run) const override {
        // Draws the chart only when at least one device has a figure. Devices without one still
        // get a "not measured" row.
        const bool any = std::ranges::any_of(run.devices, [](const Report& device) {
            const Record* record = device.checks.find<Record>();
            return record != nullptr && !record->figures.empty();
        });
        return any ? std::optional(link_chart(run)) : std::nullopt;
    }

    // A soak keeps every cycle's figures.
    void carry_over(Report& previous, Report& next) const override {
        Record* before = previous.checks.find<Record>();
        Record* record = next.checks.find<Record>();
        if (before != nullptr && record != nullptr) {
            record->cycles = std::move(before->cycles);
        }
    }
};

}  // namespace

// Returns the first measurement of that figure. The pointer stays valid only while figures is not
// changed.
const Measurement* Record::find(Figure figure) const {
    const auto it = std::ranges::find(figures, figure, &Measurement::figure);
    return it != figures.end() ? &*it : nullptr;
}

// These keys are used in the JSON record and as the metrics figure label, and figure_from_key
// inverts them. A value outside the enumerators falls back to load_bandwidth.
std::string_view figure_key(Figure figure) {
    switch (figure) {
    case Figure::LoadBandwidth: return "load_bandwidth";
    case Figure::MarkRoundTrip: return "mark_round_trip";
    case Figure::RegisterAccess: return "register_access";
    case Figure::TdiRoundTrip: return "tdi_round_trip";
    }
    return "load_bandwidth";
}

// Matches linearly over all_figures, so only keys that figure_key yields are accepted.
std::optional<Figure> figure_from_key(std::string_view key) {
    for (Figure figure : all_figures) {
        if (figure_key(figure) == key) {
            return figure;
        }
    }
    return std::nullopt;
}

std::string_view figure_title(Figure figure) {
    switch (figure) {
    case Figure::LoadBandwidth: return "load bandwidth";
    case Figure::MarkRoundTrip: return "mark round trip";
    case Figure::RegisterAccess: return "register access";
    case Figure::TdiRoundTrip: return "TDI round trip";
    }
    return "load bandwidth";
}

// Converts the option units into SI units: GB/s × 1e9 gives bytes per second, and microseconds ×
// 1e-6 gives seconds. For example, 50 us becomes 5e-5 s.
double Settings::threshold(Figure figure) const {
    switch (figure) {
    case Figure::LoadBandwidth: return min_bandwidth_gb * 1e9;
    case Figure::MarkRoundTrip: return max_mark_round_trip_us * 1e-6;
    case Figure::RegisterAccess: return max_register_access_us * 1e-6;
    case Figure::TdiRoundTrip: return max_tdi_round_trip_us * 1e-6;
    }
    return 0;
}

// Takes samples by value and sorts that copy, so callers' vectors are unchanged.
std::optional<Stats> summarize(std::vector<double> samples) {
    if (samples.empty()) {
        return std::nullopt;
    }
    std::ranges::sort(samples);
    // The nearest rank: the smallest sample with at least that share at or below it.
    auto rank = [&](double share) {
        const auto n = static_cast<double>(samples.size());
        // With 10 samples, the median uses rank ceil(5) = 5, which is index 4. p99 uses ceil(9.9)
        // = 10, which is index 9, the largest sample. With a single sample, min, median and p99
        // are all that sample.
        const auto index = static_cast<std::size_t>(std::max(1.0, std::ceil(share * n))) - 1;
        return samples[std::min(index, samples.size() - 1)];
    };
    return Stats{static_cast<std::uint32_t>(samples.size()), samples.front(), rank(0.5), rank(0.99)};
}

LoadSamples load_samples(const vyx_driver::LoadTimings& timings) {
    using Kind = vyx_driver::Handshake::Kind;
    LoadSamples out;
    // The fastest handshake for its bytes: the sentinel's, unless its mark came late.
    double rate = 0;
    for (const vyx_driver::Handshake& handshake : timings.handshakes) {
        // If the sentinel handshake was not timed, the whole load gives no samples.
        if (handshake.kind == Kind::ExecuteSentinel && handshake.time.count() <= 0) {
            return out;
        }
        if (handshake.bytes > 0 && handshake.time.count() > 0) {
            rate = std::max(rate, static_cast<double>(handshake.bytes) / Seconds(handshake.time).count());
        }
    }
    // Without a sentinel handshake there is nothing to base the rate on, so no samples are
    // produced.
    if (std::ranges::find(timings.handshakes, Kind::ExecuteSentinel, &vyx_driver::Handshake::kind) ==
        timings.handshakes.end()) {
        return out;
    }
    for (const vyx_driver::Handshake& handshake : timings.handshakes) {
        if (handshake.kind != Kind::ExecuteSentinel) {
            // A mark is the handshake's time beyond what carrying its bytes at `rate` takes,
            // floored at zero. For example, 8000 bytes in 50 us at 4e9 B/s carry in 2 us, leaving
            // a 48 us mark.
            const double carried = static_cast<double>(handshake.bytes) / rate;
            out.mark.push_back(std::max(0.0, Seconds(handshake.time).count() - carried));
        }
    }
    const double median_mark = summarize(out.mark).value_or(Stats{}).median;
    for (const vyx_driver::Handshake& handshake : timings.handshakes) {
        if (handshake.kind == Kind::Batch) {
            // Never faster than the sentinel's rate, when most marks came late.
            const double carrying = std::max(Seconds(handshake.time).count() - median_mark,
                                             static_cast<double>(handshake.bytes) / rate);
            // The 1 ns floor keeps a zero carrying time from dividing by zero.
            out.bandwidth.push_back(static_cast<double>(handshake.bytes) / std::max(carrying, 1e-9));
        }
    }
    return out;
}

const vyx_diag::Check& check() {
    // A single function-local instance serves every caller, and is built on first use.
    static const Link part;
    return part;
}

}  // namespace vyx_diag::link_check
