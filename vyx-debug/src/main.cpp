// vyx-debug CONFIG SDK: loads the probe's application on a device, as
// vyx-diag does, and takes debugger commands for any tile: from -ex and -x,
// then from the terminal (line editing, history, completion) or standard
// input. A thin shell over the session library: the command line, the
// environment (read here once), the device selection (VYX_DEVICE for the
// device model), the signals and the line reader.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "line_reader.hpp"
#include "vyx_debug/session.hpp"
#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_driver.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_exchange.hpp"
#include "vyx_probe/probe.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/heap.hpp"
#include "vyx_support/last_resort.hpp"
#include "vyx_support/log.hpp"

namespace {

// Besides the cases in the footer, exit_usage is also returned when logging cannot be set up and
// when the session rejects --tile.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr const char* footer = R"(Exit status:
  0  every command succeeded
  1  a command failed, or the device could not be opened or loaded
  2  usage: a bad option, or a command file that cannot be read

Commands come from -x files and -ex options in the order given, then from the
terminal (or standard input) unless --batch. Type help for the command list.
VYX_DEVICE=sim runs on the device model (VYX_SIM_FAULTS injects faults there).)";

struct Environment {
    std::optional<std::string> no_color;  // NO_COLOR
    std::optional<std::string> home;      // HOME, for the history file
    device_model::Environment device;

    // Each variable is read once here. An unset variable becomes nullopt, but a set empty one is a
    // value, so NO_COLOR="" still turns colour off.
    static Environment read() {
        auto get = [](const char* name) {
            const char* value = std::getenv(name);
            return value == nullptr ? std::nullopt : std::optional<std::string>(value);
        };
        return {get("NO_COLOR"), get("HOME"), device_model::Environment::read(std::getenv)};
    }
};

// Signals go to one thread that waits for them: SIGINT interrupts a
// continue; SIGTERM, SIGHUP and SIGQUIT end the session, cleanly, between
// commands. The rest of the program runs with them blocked (the runtime
// blocks every signal of the thread that opens the device anyway).
struct Signals {
    // These are written by the signal thread and read by the main thread and the session, which is
    // why they are atomic.
    std::atomic<bool> interrupt{false};
    std::atomic<bool> terminate{false};
    std::atomic<int> terminating_signal{0};
    int wake[2] = {-1, -1};  // written on a terminating signal, so a waiting read returns

    sigset_t set{};

    // Blocks the four signals in the calling thread and opens the wake pipe; the detached thread
    // then takes the signals with sigwait. Returns false when either setup call fails.
    bool start() {
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&set, signal);
        }
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || ::pipe(wake) != 0) {
            return false;
        }
        std::thread([this] {
            while (true) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) {
                    continue;
                }
                // SIGINT only raises the interrupt flag and never wakes the reader, so Ctrl-C at
                // the prompt does not end the session.
                if (signal == SIGINT) {
                    interrupt = true;
                    continue;
                }
                // The signal number is stored before terminate is set, so code that sees terminate
                // also finds the number. The byte written to the wake pipe makes a blocked
                // read_byte return.
                terminating_signal = signal;
                terminate = true;
                interrupt = true;
                const char byte = 1;
                [[maybe_unused]] auto written = ::write(wake[1], &byte, 1);
            }
        }).detach();
        return true;
    }
};

struct Style {
    bool color = false;
    // ANSI escapes give red for errors and bold for stop reports; without colour the text is
    // unchanged.
    std::string error(const std::string& text) const { return color ? "\x1b[31m" + text + "\x1b[0m" : text; }
    std::string stop(const std::string& text) const { return color ? "\x1b[1m" + text + "\x1b[0m" : text; }
};

// The output of one command: one JSON object per line, or the text.
void show(const vyx_debug::CommandResult& result, bool json, const Style& style) {
    // In JSON mode every result, failed or not, goes to stdout as one line.
    if (json) {
        std::fputs((result.json.dump() + "\n").c_str(), stdout);
    } else if (!result.ok) {
        // Standard output is flushed first so that an error on stderr appears after the output of
        // earlier commands.
        std::fflush(stdout);
        std::fputs((style.error(result.text) + "\n").c_str(), stderr);
    } else if (!result.text.empty()) {
        // Results whose JSON carries a "reason" are stop reports, and they are shown in bold.
        const bool stop = result.json.contains("reason");
        std::fputs(((stop ? style.stop(result.text) : result.text) + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
}

// A command of the command line: an -ex command or an -x file.
struct Scripted {
    bool file = false;
    std::string text;
};

}  // namespace

int main(int argc, char** argv) {
    vyx_support::place_heap_on_huge_pages();
    vyx_support::install_last_resort_handler();
    const Environment environment = Environment::read();
    CLI::App app("Loads the stallmark application on a VYX device and debugs any tile through the tile debug "
                 "interface, with gdb's command names.",
                 "vyx-debug");
    app.set_version_flag("--version", "vyx-debug " VYX_DEBUG_VERSION);
    app.footer(footer);
    std::string configuration;
    std::string sdk;
    std::vector<std::string> ex;
    std::vector<std::string> files;
    bool batch = false;
    bool json = false;
    std::optional<std::string> tile;
    // Given in seconds, limited to 0.001 to 86400 by the check below, and later converted to
    // nanoseconds for the session.
    double wait = 10;
    std::string color = "auto";
    std::optional<std::string> history;
    app.add_option("CONFIG", configuration, "device configuration image")->required();
    app.add_option("SDK", sdk, "directory of the installed device SDK")->required();
    CLI::Option* ex_option = app.add_option("--ex,--eval-command", ex, "run COMMAND; gdb's -ex is the same (repeatable; in order with -x)")
                                 ->type_name("COMMAND")
                                 ->allow_extra_args(false);
    CLI::Option* x_option = app.add_option("-x,--command", files, "run the commands of FILE, one a line (repeatable)")
                                ->type_name("FILE")
                                ->allow_extra_args(false);
    app.add_flag("--batch", batch, "end after the -ex and -x commands, without reading more");
    app.add_flag("--json", json, "print each command's result as one JSON object a line (see vyx-debug(1))");
    app.add_option("--tile", tile, "select this tile first: logical N, or pN for physical N")->type_name("TILE");
    app.add_option("--wait", wait, "seconds a continue waits for the tile to stop before interrupting it "
                                   "(device time on the model)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_option("--color", color, "colour: auto (a terminal, NO_COLOR unset), always, never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();
    app.add_option("--history", history, "the history file (default ~/.vyx_debug_history)")->type_name("FILE");
    // gdb's -ex, a short option of two letters, is --ex to the parser.
    std::vector<std::string> arguments;
    // CLI11's vector overload of parse reads arguments from the back, so they are pushed last
    // first, leaving out argv[0]. Only an argument that is exactly "-ex" is rewritten.
    for (int i = argc - 1; i >= 1; --i) {
        arguments.emplace_back(std::string_view(argv[i]) == "-ex" ? "--ex" : argv[i]);
    }
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive as parse errors with a success code; app.exit prints them
        // and returns that code.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);
        }
        std::fputs(fmt::format("Error: {}\nRun with --help for more information.\n", error.what()).c_str(), stderr);
        return exit_usage;
    }
    // -ex and -x in the order given.
    std::vector<Scripted> scripted;
    {
        std::size_t next_ex = 0;
        std::size_t next_file = 0;
        // parse_order lists an option once per occurrence, so taking each option's values in turn
        // keeps -ex and -x interleaved as given; for example, "-x a -ex b -x c" yields file a,
        // command b, file c.
        for (const CLI::Option* option : app.parse_order()) {
            if (option == ex_option && next_ex < ex.size()) {
                scripted.push_back({false, ex[next_ex++]});
            } else if (option == x_option && next_file < files.size()) {
                // Each file is read whole, up to 16 MiB (16 << 20 bytes), before any command runs,
                // so an unreadable file exits with exit_usage before the device is touched.
                auto text = vyx_support::read_file(files[next_file], std::size_t{16} << 20);
                if (!text) {
                    std::fputs(vyx_support::format_report(text.error()).c_str(), stderr);
                    return exit_usage;
                }
                scripted.push_back({true, std::string(text->begin(), text->end())});
                ++next_file;
            }
        }
    }
    // VYX_LOG and VYX_LOG_FORMAT are passed as getenv returns them, which may be null.
    if (auto logging = vyx_support::log::install_stderr_sink({std::getenv("VYX_LOG"), std::getenv("VYX_LOG_FORMAT")}); !logging) {
        std::fputs(vyx_support::format_report(logging.error()).c_str(), stderr);
        return exit_usage;
    }
    // "always" forces colour, while "auto" requires no --json, a terminal on stdout and NO_COLOR
    // unset.
    const Style style{.color = color == "always" ||
                               (color == "auto" && !json && ::isatty(STDOUT_FILENO) == 1 && !environment.no_color)};

    // Static: the thread that waits for signals may outlive main's frame.
    static Signals signals;
    // This runs before the device is opened, so any thread created afterwards inherits the blocked
    // signal mask.
    if (!signals.start()) {
        std::fputs("Error: cannot set up signal handling\n", stderr);
        return exit_failed;
    }

    // The application, the device and the load, as vyx-diag does them.
    auto fail = [](const vyx_support::Error& error) {
        std::fputs(vyx_support::format_report(error).c_str(), stderr);
        return exit_failed;
    };
    auto config_bytes = vyx_support::read_file(configuration, vyx_probe::configuration_limit);
    if (!config_bytes) {
        return fail(config_bytes.error());
    }
    auto bootloader = vyx_support::read_file(std::filesystem::path(sdk) / vyx_probe::bootloader_path, vyx_probe::bootloader_limit);
    if (!bootloader) {
        return fail(bootloader.error());
    }
    auto application = vyx_probe::build_application(sdk);
    if (!application) {
        return fail(application.error());
    }
    auto selection = device_model::select_device(vyx_probe::device_path, environment.device, vyx_driver::linux_node());
    if (!selection) {
        return fail(selection.error());
    }
    auto runtime = vyx_runtime::Runtime::open(vyx_probe::device_path, *config_bytes, selection->node());
    if (!runtime) {
        return fail(runtime.error());
    }
    if (auto loaded = runtime->load(*application, *bootloader, 0); !loaded) {
        return fail(loaded.error());
    }
    const vyx_exchange::Topology topology = vyx_exchange::Topology::k7m0();
    vyx_debug::SessionOptions options;
    // Fractional seconds become nanoseconds; for example, --wait 0.5 gives 500000000 ns.
    options.continue_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
    vyx_debug::Session session(runtime->device(), *application, topology.logical_to_physical(), options);
    session.set_interrupt_flag(&signals.interrupt, &signals.terminate);
    if (tile) {
        if (auto selected = session.select_tile(*tile); !selected) {
            std::fputs(fmt::format("Error: --tile: {}\n", selected.error().message()).c_str(), stderr);
            // A --tile value the session rejects counts as a usage error.
            return exit_usage;
        }
    }

    bool any_failed = false;
    bool quit = false;
    auto run = [&](std::string_view line) {
        // The flag is cleared before each command, so a Ctrl-C that arrived between commands or at
        // the prompt does not interrupt the next continue.
        signals.interrupt = false;
        const vyx_debug::CommandResult result = session.execute(line);
        // In JSON mode an empty line prints nothing, keeping one object per entered command.
        if (!json || !line.empty()) {
            show(result, json, style);
        }
        any_failed = any_failed || !result.ok;
        // The flag is assigned, not accumulated, so only the latest command decides whether to
        // stop.
        quit = result.quit;
    };
    for (const Scripted& item : scripted) {
        // Scripted commands stop at the first quit or terminating signal; a failed command does
        // not stop them.
        if (signals.terminate) {
            break;
        }
        if (!item.file) {
            run(item.text);
        } else {
            std::size_t start = 0;
            // Splits the file at newlines. Past the last newline, find returns npos, which min
            // turns into the text's end, so a last line without a newline still runs; for example,
            // "a\nb" runs "a" and then "b". Empty lines are skipped, and a carriage return stays
            // in the line.
            while (start <= item.text.size() && !quit && !signals.terminate) {
                const std::size_t end = std::min(item.text.find('\n', start), item.text.size());
                const std::string_view line = std::string_view(item.text).substr(start, end - start);
                if (!line.empty()) {
                    run(line);
                }
                start = end + 1;
            }
        }
        if (quit || signals.terminate) {
            break;
        }
    }
    // --batch, a quit or a terminating signal skips the interactive part.
    if (!batch && !quit && !signals.terminate) {
        vyx_debug::LineReaderOptions reader_options;
        reader_options.wake_fd = signals.wake[0];
        // --history wins. Otherwise the file is .vyx_debug_history under HOME, and with HOME unset
        // the path is empty, so no history file is used.
        reader_options.history_path = history ? *history
                                              : environment.home ? (std::filesystem::path(*environment.home) / ".vyx_debug_history").string()
                                                                 : std::string();
        reader_options.commands = vyx_debug::completion_words();
        // Symbol names are gathered once, when the reader is built.
        reader_options.symbols = session.symbol_names();
        auto reader = vyx_debug::make_line_reader(reader_options);
        while (!quit && !signals.terminate) {
            auto line = reader->read(fmt::format("(vyx-debug tile {}) ", session.logical_tile()));
            // Nothing from the reader means end of input or a wake by a terminating signal.
            if (!line) {
                break;
            }
            run(*line);
        }
    }
    // Nothing left behind: breakpoint words back; scratch registers are
    // restored by every command; the runtime releases the device.
    if (auto closed = session.close(); !closed) {
        // Close failed, so some breakpoint words may still be in tile memory; the exit is 1 even
        // if every command succeeded.
        std::fputs(fmt::format("Error: breakpoints left in tile memory: {}\n", closed.error().message()).c_str(), stderr);
        return exit_failed;
    }
    if (signals.terminate) {
        // A terminating signal always exits 1, even when every command succeeded; sigabbrev_np
        // gives the signal name without its SIG prefix.
        std::fputs(fmt::format("vyx-debug: ended by SIG{}; every breakpoint removed\n", sigabbrev_np(signals.terminating_signal)).c_str(),
                   stderr);
        return exit_failed;
    }
    return any_failed ? exit_failed : exit_ok;
}
