// A check as one part of vyx-diag: what it needs from the run, its
// examination of the loaded device, its record in the report and its part in
// every output (the human summary, the JSON section with its reader, the
// metrics, the floor plan and its picture) and in a soak's counting. The
// run, the writers and the maps go over the registry (registry.hpp) and
// name no check; a check finds its own record in the report.
//
// A new check is a folder of its own under src/checks (its part, its record
// type, its outputs, its options, and record.schema.json: its record's JSON
// schema, which the build assembles into the report's), one line in
// registry.cpp, and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_diag/floor_plan.hpp"
#include "metrics.hpp"
#include "progress.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_package.hpp"
#include "vyx_support/error.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace vyx_diag {

class JsonFields;

// The check of a numeric option: a finite number above 0 and at most `max`,
// the whole text read. `unit` names it in the refusal ("seconds"), `type` in
// --help.
CLI::Validator positive_number(double max, std::string unit, std::string type);

// What a run asks of its checks.
struct CheckSettings {
    // The installed device SDK, whose toolchain builds the tile programs.
    std::string sdk;
    // The checks named by --checks.
    std::vector<std::string> checks{"boot"};
    // The wait for the tiles to stop, for every check of the run.
    double timeout_seconds = 2;
    // Logical tiles to examine, ascending; every tile when empty.
    std::vector<std::uint16_t> tiles;
    // Cycles of reset, configuration, load and checks on each device; more
    // than one is a soak. 0 with a duration: as many as it holds.
    std::uint32_t repeat = 1;
    // A soak for this long: cycles until the time has passed (at least
    // one), at most `repeat` of them unless that is 0.
    std::optional<double> duration_seconds;
    // A soak ends after the first cycle in which a tile or the load failed.
    bool stop_on_failure = false;
    // Each check's own settings, a plain value of its own type, as its
    // options (Check::add_options) made them.
    CheckRecords own;

    bool names(std::string_view check) const;
    bool soak() const { return repeat > 1 || duration_seconds.has_value(); }
    // The chosen tiles, or every tile.
    std::vector<std::uint16_t> chosen_tiles() const;
};

// What an examination works with: the loaded device and what was loaded.
struct Examination {
    const CheckSettings& settings;
    const vyx_package::Application& application;
    vyx_driver::Device& device;
    Progress& progress;
    // A context status on which the run's checks end their tiles by design,
    // beside TEXCPT_PBRK0: such a tile booted and ran.
    std::function<bool(std::uint32_t status)> ends_by_design;
    // The load's handshakes, when a chosen check times the load.
    const vyx_driver::LoadTimings* load = nullptr;
};

class Check {
public:
    virtual ~Check() = default;

    // Its name in --checks and in the report's list of checks.
    virtual std::string_view name() const = 0;

    // --- The run.
    // Whether every run includes it, and every report has its record.
    virtual bool always_runs() const { return false; }
    // Whether a run with `settings` includes it.
    virtual bool chosen(const CheckSettings& settings) const { return always_runs() || settings.names(name()); }
    // Whether --checks may name it.
    virtual bool named_by_user() const { return true; }
    // What it finds out, for --help.
    virtual std::string_view description() const { return ""; }
    // Adds its own command-line options to `app`, which set its own value in
    // `settings.own` (and put it there with its defaults).
    virtual void add_options(CLI::App& /*app*/, CheckSettings& /*settings*/) const {}
    // How long its tiles take to stop at most, where the run waits for them.
    virtual double timeout_seconds() const { return 0; }
    // Host memory one of its tiles takes at most on the device model, which
    // holds tile memory in the host's as the tile writes it, beyond what
    // loading the application there takes.
    virtual std::uint64_t model_bytes_per_tile() const { return 0; }
    // Its empty record in the report of a run that includes it.
    virtual void start(const CheckSettings& /*settings*/, Report& /*report*/) const {}
    // The application the tiles run, when the check brings its own (its
    // layout goes into its record); nothing when the probe's serves it.
    virtual std::optional<std::expected<vyx_package::Application, vyx_support::AnyError>> build(
        const CheckSettings& /*settings*/, Report& /*report*/) const {
        return std::nullopt;
    }
    // Whether it reads the load's timings (Examination::load): the run then
    // times each handshake of the load.
    virtual bool times_load() const { return false; }
    // Whether its tiles end on the context status `status` by design.
    virtual bool ends_by_design(std::uint32_t /*status*/) const { return false; }
    // Examines the loaded device into its record, after the checks before
    // it in the registry.
    virtual void examine(const Examination& /*examination*/, Report& /*report*/) const {}
    // Its result from its record; nothing without its record.
    virtual std::optional<Result> result(const Report& report) const = 0;

    // --- The report.
    // Its part of the human summary; "" when it has nothing to say.
    virtual std::string human(const Report& /*report*/) const { return ""; }
    // What follows every check's summary, before the floor plan; "" for nothing.
    virtual std::string details(const Report& /*report*/) const { return ""; }
    // Members of its own in the device section (the examined tiles).
    virtual void section_json(const Report& /*report*/, nlohmann::json& /*section*/) const {}
    virtual void section_from_json(const nlohmann::json& /*section*/, JsonFields& /*fields*/, Report& /*report*/) const {}
    // Its entry in the section's list of checks; nothing without its record.
    virtual std::optional<nlohmann::json> record_json(const Report& report) const = 0;
    // Reads its entry back into `report`; a failure is left in `fields`.
    virtual void record_from_json(const nlohmann::json& record, JsonFields& fields, Report& report) const = 0;
    // Its samples, each with `labels` first.
    virtual void metrics(const Report& /*report*/, const Labels& /*labels*/, Metrics& /*metrics*/) const {}

    // --- The floor plan.
    // Whether its record places a tile on the floor plan; the terminal map
    // is drawn only when some check's does.
    virtual bool places_tiles(const Report& /*report*/) const { return false; }
    // Paints the cells its record speaks for and adds its legend entries.
    virtual void paint(const Report& /*report*/, FloorPlan& /*plan*/) const {}
    // Adds its lines to the picture's tooltip of the cell at `physical`.
    virtual void describe(const Report& /*report*/, const FloorPlan& /*plan*/, std::size_t /*physical*/,
                          std::string& /*title*/) const {}
    // A line under the picture's caption; nothing without its record.
    virtual std::optional<std::string> caption(const Report& /*report*/) const { return std::nullopt; }
    // An SVG picture of its own of every device of a run given a device
    // list, written with --map beside the floor plans to the file named
    // after the check (board.svg gives board-link.svg); nothing for none.
    virtual std::optional<std::string> devices_picture(const RunReport& /*run*/) const { return std::nullopt; }

    // --- A soak.
    // Before each cycle of a soak, what its record in `next` (the cycle's
    // fresh report) takes over from `previous` (the cycle before, thrown
    // away after).
    virtual void carry_over(Report& /*previous*/, Report& /*next*/) const {}
    // The ways a tile can fail this check, as a soak counts them (JSON keys).
    virtual std::vector<std::string_view> failure_kinds() const { return {}; }
    // How `tile` failed this check in the cycle `report`; nothing when it passed.
    virtual std::optional<std::string_view> failure_of(const Report& /*report*/, const TileReport& /*tile*/) const {
        return std::nullopt;
    }
};

}  // namespace vyx_diag
