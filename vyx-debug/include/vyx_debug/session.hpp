// A debugging session on a loaded device: the selected tile and context, the
// breakpoints, and one call per command line. It talks to the device only
// through the driver's tile debug access, so it runs the same on hardware
// and on any other node.
//
// Breakpoints are software breakpoints: while a `continue` runs, each
// breakpoint of the continued tile has its word replaced by a trap on
// TEXCPT_PBRK1; when the tile stops (on a hit, an interrupt or anything
// else) every original word is put back, so between commands tile memory
// holds only what the program and `set` wrote. `close` puts back any that a
// stop could not (the session ends on an error or a signal mid-continue).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_debug/tile_access.hpp"
#include "vyx_package.hpp"

namespace vyx_debug {

struct CommandResult {
    bool ok = true;
    bool quit = false;
    std::string text;     // what a person reads; no trailing newline
    nlohmann::json json;  // the --json object (see the manual)
};

struct SessionOptions {
    // How long `continue` waits for the tile to stop, on the node's clock
    // (device time on the model); then it interrupts the tile and fails.
    std::chrono::nanoseconds continue_timeout = std::chrono::seconds(10);
    // The pause between looks at a running tile.
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(1);
};

struct CommandHelp {
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
};
// Every command, in the order help lists them.
std::span<const CommandHelp> commands();

class Session {
public:
    // `logical_to_physical`: entry i is the physical tile of logical tile i.
    Session(vyx_driver::Device& device, const vyx_package::Application& application,
            std::span<const std::uint16_t> logical_to_physical, SessionOptions options = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command line. An empty line does nothing and succeeds.
    CommandResult execute(std::string_view line);
    // The same, with a failure as the error value and its causes, and the
    // result's JSON without "command" and "ok".
    Result<CommandResult> run(std::string_view line);

    // Set while a continue should give up waiting (Ctrl-C): the tile is
    // interrupted and the breakpoints removed. The flag is cleared when seen.
    // `end`, when given, does the same and is never cleared (the session is
    // ending on a signal).
    void set_interrupt_flag(std::atomic<bool>* flag, const std::atomic<bool>* end = nullptr) {
        interrupt_ = flag;
        end_ = end;
    }

    // Puts back every word a breakpoint still holds. Called on quit, on an
    // error and on a signal; safe to call more than once.
    Result<void> close();

    // For completion: every symbol name of the debug maps.
    std::vector<std::string> symbol_names() const;

    // The selected tile, logical and physical, and context.
    std::uint16_t logical_tile() const { return logical_; }
    std::uint16_t physical_tile() const;
    std::uint32_t context() const { return context_; }
    Result<void> select_tile(std::string_view text);
    // Selects context 0-6 of the selected tile.
    Result<void> select_context(std::uint32_t context);

private:
    struct Breakpoint {
        int number;
        std::uint16_t physical;
        std::uint32_t context;
        std::uint32_t address;
    };
    struct Inserted {
        std::uint16_t physical;
        std::uint32_t context;
        std::uint32_t address;
        std::uint32_t original;
    };
    struct Stop;

    TileAccess access() const;
    std::string locate(std::uint32_t address) const;
    Result<std::uint32_t> parse_value(std::string_view text) const;
    Result<std::uint32_t> parse_address(std::string_view text) const;

    Result<CommandResult> dispatch(std::string_view verb, std::string_view format, std::string_view rest);
    Result<CommandResult> info_tiles(std::string_view filter);
    Result<CommandResult> info_registers();
    Result<CommandResult> info_break();
    Result<CommandResult> print(std::string_view what);
    Result<CommandResult> examine(std::string_view format, std::string_view where);
    Result<CommandResult> set(std::string_view assignment);
    Result<CommandResult> where();
    Result<CommandResult> interrupt();
    Result<CommandResult> add_break(std::string_view where);
    Result<CommandResult> delete_breaks(std::string_view which);
    Result<CommandResult> stepi(std::string_view count);
    Result<CommandResult> resume();
    CommandResult help(std::string_view topic) const;

    Result<Stop> read_stop(const TileAccess& tile) const;
    nlohmann::json stop_json(const Stop& stop) const;
    std::string stop_text(const Stop& stop) const;
    // One instruction of the stopped context; true when it stopped the context.
    Result<bool> step_one(const TileAccess& tile);
    Result<void> wait_stopped(const TileAccess& tile, std::chrono::nanoseconds timeout) const;
    Result<void> remove_inserted();

    vyx_driver::Device& device_;
    const vyx_package::Application& application_;
    std::span<const std::uint16_t> logical_to_physical_;
    SessionOptions options_;
    std::uint16_t logical_ = 0;
    std::uint32_t context_ = 0;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Inserted> inserted_;
    int next_breakpoint_ = 1;
    std::atomic<bool>* interrupt_ = nullptr;
    const std::atomic<bool>* end_ = nullptr;
};

}  // namespace vyx_debug
