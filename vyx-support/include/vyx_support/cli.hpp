// Command lines of the project's programs, one habit for all: CLI11 parses,
// --help and --version answer on standard output with status 0, and a usage
// error prints CLI11's message on standard error with the program's usage
// status. Header-only; a program using it links CLI11::CLI11.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "vyx_support/version.hpp"

namespace vyx_support::cli {

// Help text whose usage line is the program's own synopsis.
class SynopsisFormatter final : public CLI::Formatter {
public:
    explicit SynopsisFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) {}
    std::string make_usage(const CLI::App*, std::string) const override { return "Usage: " + synopsis_ + "\n"; }

private:
    std::string synopsis_;
};

// Gives a program's command line (named by CLI::App's name) the usage line
// "Usage: SYNOPSIS" (e.g. "stallmark CONFIG SDK") and a --version flag
// printing "NAME VERSION".
inline void describe(CLI::App& app, const std::string& synopsis) {
    app.formatter(std::make_shared<SynopsisFormatter>(synopsis));
    app.set_version_flag("--version", app.get_name() + " " VYX_VERSION);
}

// Parses the command line. Returns the status to exit with when the program
// is done (0 after --help or --version, `usage_status` after a usage error),
// or nothing when it should go on.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, int usage_status = 2) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : usage_status;
    }
    return std::nullopt;
}

}  // namespace vyx_support::cli
