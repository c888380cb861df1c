// The map command: read the report, print what a run would have printed
// after its summary, write the picture.
#include "map_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "checks/registry.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_support/io.hpp"

namespace vyx_diag {

namespace {

// Prints the message on standard error and returns 2, the status map_command gives for every
// error. The parse-error path adds the help hint itself.
int fail(const std::string& message) {
    std::fputs(fmt::format("Error: {}\n", message).c_str(), stderr);
    return 2;
}

}  // namespace

// CLI sees argv[0] ("map") as its program name. The steps run in order: parse, read the report,
// decode it, check the picture names, print the text unless quiet, then write the SVGs. Any
// failure returns 2 at once, so nothing after it runs.
int map_command(int argc, char** argv, const std::optional<std::string>& no_color) {
    CLI::App app("Draws a saved vyx-diag JSON report again: its summary, the stops of the failing tiles and the floor "
                 "plan, and with --map the SVG picture.",
                 "vyx-diag map");
    std::string path;
    std::optional<std::string> svg;
    std::string color = "auto";
    bool quiet = false;
    app.add_option("REPORT", path, "a JSON report written by vyx-diag --json")->required();
    app.add_option("--map", svg, "write the floor plan as an SVG picture to FILE, atomically")->type_name("FILE.svg");
    app.add_option("--color", color, "colour the terminal map: auto (a terminal, NO_COLOR unset), always, never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();
    app.add_flag("--quiet,-q", quiet, "print nothing on standard output");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);
        }
        return fail(fmt::format("{}\nRun with --help for more information.", error.what()));
    }
    // The read is capped at max_report_bytes, so an oversized file fails here instead of reaching
    // the JSON parser.
    auto bytes = vyx_support::read_file(path, max_report_bytes);
    if (!bytes) {
        return fail(fmt::format("cannot read report {}: {}", path, bytes.error().message()));
    }
    // A report of one device, or of several: each device is drawn in turn.
    auto report = read_run_report(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!report) {
        // "not JSON" is the exact message read_run_report gives when parsing fails, and it is
        // reworded around the path. Any other message is kept and prefixed with the path.
        return fail(report.error().message() == "not JSON"
                        ? fmt::format("{} is not JSON", terminal_safe(path))
                        : fmt::format("{}: {}", terminal_safe(path), report.error().message()));
    }
    // With more than one device, each device gets its own picture file and its own heading in the
    // text.
    const bool several = report->devices.size() > 1;
    std::optional<std::vector<std::string>> targets;
    if (svg) {
        // The report read is a name like the pictures': none may replace it.
        std::vector<NamedFile> files = {{.what = "the report", .path = path, .derived = false, .input = true}};
        std::vector<std::string> device_paths;
        for (const Report& device : report->devices) {
            device_paths.push_back(device.device_path);
        }
        auto paths = map_files(*svg, device_paths, several, files);
        if (!paths) {
            return fail(paths.error().message());
        }
        // The report being read is among the names compared, so `map r.json --map r.json` is
        // refused before anything is written.
        if (auto distinct = check_distinct_files(files); !distinct) {
            return fail(distinct.error().message());
        }
        targets = std::move(*paths);
        // The picture on standard output takes it: the text steps aside.
        if (!several && names_standard_output(*svg)) {
            // Every target becomes "-", so write_report_file sends the SVG through write_stream to
            // standard output. Quiet then keeps the text off it, leaving only the picture there.
            targets->assign(targets->size(), "-");
            quiet = true;
        }
    }
    if (!quiet) {
        // NO_COLOR is passed as its value, or as null when unset, together with whether standard
        // output is a terminal.
        const bool use =
            use_color(*color_mode_from_name(color), ::isatty(STDOUT_FILENO) == 1, no_color ? no_color->c_str() : nullptr);
        std::string text;
        for (const Report& device : report->devices) {
            if (several) {
                // Each device heading after the first is preceded by a blank line.
                text += fmt::format("{}{}:\n", text.empty() ? "" : "\n", terminal_safe(device.device_path));
            }
            // Asked for explicitly, the map is drawn even for a board without a failure.
            text += checks_human(device);
            for (const Check* check : all_checks()) {
                if (const std::string details = check->details(device); !details.empty()) {
                    text += "\n" + details;
                }
            }
            if (places_tiles(device)) {
                text += "\n" + terminal_map(device, use);
            }
        }
        // The whole text is built first and written in one call, with no deadline.
        if (!write_stream(text, stdout, stderr, "the report")) {
            return 2;
        }
    }
    if (targets) {
        for (std::size_t i = 0; i < report->devices.size(); ++i) {
            // targets are in the same order as report->devices, since map_files built them from
            // device_paths taken in that order. The first failed write returns 2 and leaves the
            // later pictures unwritten.
            if (!write_report_file((*targets)[i], svg_map(report->devices[i]), stdout, stderr)) {
                return 2;
            }
        }
    }
    return 0;
}

}  // namespace vyx_diag
