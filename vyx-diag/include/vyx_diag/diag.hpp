// vyx-diag as a library: the run of the probe's application on a device with
// every chosen tile examined afterwards, the writing of its reports, and the
// supervision that bounds the whole run, child programs included, in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/checks/memory_record.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_package.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// How long a run waits for the tiles to stop, by the checks it runs: the
// boot check's tiles stop within microseconds of their start; the memory
// check walks some 600 KiB per tile, in milliseconds on hardware, where
// every tile checks its own memory at once, so 10 s leave a wide margin for
// all 1472 tiles. On the device model the deadlines are device time, in
// which its tiles run at their nominal rate, so the same figures hold there.
inline constexpr double boot_timeout_seconds = 2;
inline constexpr double memory_timeout_seconds = 10;

// The checks of --checks: "boot", "memory", comma-separated. The boot
// check always runs: the memory check's tiles must boot first. An unknown
// or empty name fails naming it.
struct Checks {
    bool memory = false;
};
std::expected<Checks, vyx_support::MessageError> parse_check_list(std::string_view list);

struct Options {
    std::string configuration;
    std::string sdk;
    // The wait for the tiles to stop, for every check of the run.
    double timeout_seconds = boot_timeout_seconds;
    // The chosen tiles run the memory check, and stop on its traps.
    bool memory_check = false;
    // Cycles of reset, configuration, load and checks on each device; more
    // than one is a soak.
    std::uint32_t repeat = 1;
    // A soak for this long: cycles until the time has passed (at least
    // one), at most `repeat` of them when that is above 1.
    std::optional<double> duration_seconds;
    // A soak ends after the first cycle in which a tile failed.
    bool stop_on_failure = false;
    double max_time_seconds = 300;
    // Logical tiles to examine, ascending; every tile when empty.
    std::vector<std::uint16_t> tiles;
    std::optional<std::string> json;  // "-" is standard output
    std::optional<std::string> prometheus;
    bool quiet = false;
    // The floor plan as SVG to this file.
    std::optional<std::string> map;
    ColorMode color = ColorMode::Auto;
    // Progress lines on standard error (a terminal, not quiet).
    bool progress = false;
    // Facts about the run's surroundings, for the report.
    std::string device_path = "/dev/vyx0";
    std::string backend = "hardware";
};

// Hears the start and the end of each phase ("build", "open", "load", "examine").
class PhaseObserver {
public:
    virtual ~PhaseObserver() = default;
    virtual void begin(std::string_view phase) = 0;
    virtual void end(std::string_view phase, double seconds) = 0;
    // After each soak cycle: the soak so far as its compact JSON record, so
    // that a run stopped on its time limit still reports the cycles done.
    virtual void soak_cycle_done(std::string_view /*record*/) {}
};

// True once the supervising process has asked the soak to end after its
// current cycle (it received SIGINT or SIGTERM). Safe from any thread.
bool soak_stop_requested();

// A report with the options' facts filled in, no phases and no tiles (an
// empty memory check when the run includes it).
Report empty_report(const Options& options);

// Builds the probe's application, opens and configures the device behind
// `node`, loads it and examines the chosen tiles. Never fails: how the run
// ended is in the report.
Report run_check(const Options& options, vyx_driver::NodeInterface& node, PhaseObserver& observer);

// What the build phase makes once for any number of devices.
struct BuiltInputs {
    std::vector<std::uint8_t> configuration;
    vyx_package::Application application;
    // With the memory check: what its tiles walk.
    std::optional<memory_check::Layout> memory_layout;
};

// The build phase of `report`: the probe's application, or with the memory
// check the application whose chosen tiles run it, whose layout goes into
// the report; nothing when it failed (the report says why).
std::optional<BuiltInputs> build_inputs(const Options& options, Report& report, PhaseObserver& observer);

// The open, load and examine phases of `report` on the device behind `node`
// at `options.device_path`. Touches nothing but its arguments, so devices
// may be checked on threads of their own.
void check_device(const Options& options, const BuiltInputs& inputs, vyx_driver::NodeInterface& node, Report& report,
                  PhaseObserver& observer);

// Writes the human report to `out` (unless quiet, or JSON goes to standard
// output) with the stops and the floor plan in it, the JSON, Prometheus and
// SVG files (with a device list, one SVG file per device); stamps
// `finished_at`. Returns the exit status: the run's, or 2 after an error on
// `err` when an output could not be written.
int write_reports(RunReport run, const Options& options, std::FILE* out, std::FILE* err);

// Runs `work` in a child process (its own process group, so that the
// programs it starts go with it) and passes on what it reports. When
// `max_time` passes first, or a termination signal arrives, the whole group
// is killed. With `soak`, a first SIGINT or SIGTERM instead asks the work to
// end after its current cycle (see soak_stop_requested) and the wait goes
// on; a second one, SIGHUP or the time limit kill the group.
struct Supervised {
    int exit_status = 2;
    bool stopped = false;  // killed on the time limit or a signal
    std::string reason;    // why it was stopped
    std::vector<PhaseReport> phases;   // phases the child finished
    std::optional<std::string> unfinished_phase;  // the oldest of these
    std::vector<std::string> unfinished_phases;   // begun and not ended, oldest first
    std::string soak_record;  // the last soak_cycle_done record, "" without one
};
Supervised supervise(std::chrono::nanoseconds max_time, const std::function<int(PhaseObserver&)>& work,
                     bool soak = false);

}  // namespace vyx_diag
