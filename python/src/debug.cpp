// vyx.debug: vyx-debug's session from Python. Every operation is a command
// line run by the same session code as the program's, on the selected tile
// and context, and comes back as the command's JSON object. A session puts
// back what the debugger changed when it closes (a `with` block ends, or
// close()): every breakpoint word, and every context it found running and
// left stopped runs on.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module.hpp"
#include "vyx_debug/session.hpp"
#include "vyx_exchange.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"

namespace vyx_python {

namespace {

using vyx_support::AnyError;

// The device, loaded with the probe's application, and the session on it.
// Members are released in reverse order: the session, then the device.
struct DebugState {
    // Kept for the life of the state. close() releases the node and runtime opened from it, not
    // the Device itself.
    std::shared_ptr<Device> device;
    // The runtime is opened on this node, so close() resets the runtime before the node.
    std::shared_ptr<vyx_driver::NodeInterface> node;
    vyx_package::Application application;
    // The logical-to-physical map used by the session and by Session::logical_of comes from this
    // fixed topology.
    vyx_exchange::Topology topology = vyx_exchange::Topology::k7m0();
    // Optional, so that a failed load or close() can drop the runtime while the state lives on.
    std::optional<vyx_runtime::Runtime> runtime;
    std::unique_ptr<vyx_debug::Session> session;
    // The session reads this flag through a pointer. Session::run clears it before each command,
    // and its Ctrl-C handler sets it. It is declared before `session`, so it is destroyed after
    // the session.
    std::atomic<bool> interrupt{false};
    // The state of each (physical tile, context) the first time an
    // operation touched it.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> first_state;

    // Dropping the last reference therefore restores the device and releases it. Any error is
    // discarded because a destructor cannot raise it.
    ~DebugState() { [[maybe_unused]] auto closed = close(); }

    // Puts the breakpoint words back and lets run on every context the
    // session found running and left stopped; the session goes on. The
    // first failure is returned; the rest is still done.
    std::optional<AnyError> restore() {
        // Once closed there is nothing to put back, so a second close() or restore() does nothing
        // here.
        if (session == nullptr) {
            return std::nullopt;
        }
        std::optional<AnyError> first;
        // The session's own close is what puts the breakpoint words back.
        if (auto put_back = session->close(); !put_back) {
            first = put_back.error();
        }
        for (const auto& [key, state] : first_state) {
            if (state != vyx_debug::state_running) {
                continue;
            }
            // The runtime is always present while `session` is set, because the session is only
            // made after a successful load, and close() drops the session before the runtime.
            const vyx_debug::TileAccess tile(runtime->device(), key.first, key.second);
            auto now = tile.state();
            // If the state cannot be read, that read error becomes this context's failure.
            vyx_debug::Result<void> resumed = now ? vyx_debug::Result<void>{} : std::unexpected(now.error());
            // A context that is running again or inactive is left alone. Only one still stopped is
            // released.
            if (now && vyx_debug::is_stopped(*now)) {
                resumed = tile.release();
            }
            // Errors after the first are dropped, but every remaining context is still visited.
            if (!resumed && !first) {
                first = resumed.error();
            }
        }
        // Cleared so that a later restore() does not resume these contexts again. The next
        // operation records them afresh.
        first_state.clear();
        return first;
    }

    // `restore`, then the device is released.
    std::optional<AnyError> close() {
        // The steps run in this order: restore needs the session, the session was built on the
        // runtime's device, and the runtime was opened on the node.
        auto failed = restore();
        session.reset();
        runtime.reset();
        node.reset();
        return failed;
    }
};

// Sets vyx.DebugError as the pending Python exception and throws so that pybind11 passes it on to
// the caller.
[[noreturn]] void raise_debug(const std::string& text) {
    PyErr_SetString(error_types().debug_error.ptr(), text.c_str());
    throw py::error_already_set();
}

class Session {
public:
    // All state sits in a shared DebugState. The loading lambda below captures it by reference
    // while the GIL is released.
    Session(const std::string& configuration, const std::string& sdk, std::shared_ptr<Device> device, double wait)
        : state_(std::make_shared<DebugState>()) {
        // Written as !(wait > 0) so that NaN is rejected too.
        if (!(wait > 0) || wait > 86400) {
            throw py::value_error("wait: seconds above 0 and at most 86400");
        }
        // Without a device, the default one is opened.
        state_->device = device != nullptr ? std::move(device) : open_device(std::nullopt);
        state_->device->pool();  // made here, under the GIL
        // Only the device's first node path is used. A model with several devices is debugged on
        // its first.
        const std::string path = state_->device->paths().front();
        auto node = state_->device->open(path);
        if (!node) {
            PyErr_SetString(error_types().device_error.ptr(), node.error().c_str());
            throw py::error_already_set();
        }
        state_->node = std::move(*node);
        // As vyx-debug loads: the configuration, the bootloader, the probe's
        // application, on a thread of its own (the runtime blocks the signals
        // of the thread that opens the device).
        DebugState& state = *state_;
        // Runs without the GIL in this order: read the configuration, read the bootloader, build
        // the probe's application, open the runtime, load. The first failure is returned, and the
        // steps after it do not run.
        auto failed = run_released([&]() -> std::optional<AnyError> {
            auto configuration_bytes = vyx_support::read_file(configuration, vyx_probe::configuration_limit);
            if (!configuration_bytes) {
                return AnyError(configuration_bytes.error());
            }
            auto bootloader = vyx_support::read_file(std::filesystem::path(sdk) / vyx_probe::bootloader_path,
                                                     vyx_probe::bootloader_limit);
            if (!bootloader) {
                return AnyError(bootloader.error());
            }
            auto application = vyx_probe::build_application(sdk);
            if (!application) {
                return application.error();
            }
            state.application = std::move(*application);
            auto runtime = vyx_runtime::Runtime::open(path, *configuration_bytes, *state.node);
            if (!runtime) {
                return AnyError(runtime.error());
            }
            state.runtime.emplace(std::move(*runtime));
            // The application is stored in `state` before loading because the session later needs
            // it too.
            if (auto loaded = state.runtime->load(state.application, *bootloader, 0); !loaded) {
                return AnyError(loaded.error());
            }
            return std::nullopt;
        });
        if (failed) {
            // The half-opened runtime is dropped before the DeviceError leaves the constructor.
            state_->runtime.reset();
            raise(error_types().device_error, *failed);
        }
        vyx_debug::SessionOptions options;
        // Seconds as a double become whole nanoseconds: wait=10.0 gives 10,000,000,000 ns.
        options.continue_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
        state_->session = std::make_unique<vyx_debug::Session>(state_->runtime->device(), state_->application,
                                                                state_->topology.logical_to_physical(), options);
        state_->session->set_interrupt_flag(&state_->interrupt);
    }

    // Runs `line` on physical tile `physical`, context `context`; the
    // command's JSON object, or DebugError.
    py::object run(std::uint16_t physical, std::uint32_t context, const std::string& line) {
        vyx_debug::Session& session = open_session();
        DebugState& state = *state_;
        // Selection runs with the GIL held. Physical tile 5 is selected as "p5"; a failure becomes
        // DebugError.
        if (auto selected = session.select_tile(fmt::format("p{}", physical)); !selected) {
            raise(error_types().debug_error, selected.error());
        }
        if (auto selected = session.select_context(context); !selected) {
            raise(error_types().debug_error, selected.error());
        }
        // Clears an interrupt left over from an earlier Ctrl-C, which would otherwise stop this
        // command at once.
        state.interrupt = false;
        // The first lambda runs the command without the GIL. The second runs on Ctrl-C and sets
        // the flag that the session polls.
        auto result = run_released(
            [&] {
                const auto key = std::pair(physical, context);
                // The state is recorded before the command runs, so restore() sees the context as
                // it was before the debugger touched it. If the read fails, nothing is recorded
                // and the next command tries again.
                if (!state.first_state.contains(key)) {
                    if (auto now = vyx_debug::TileAccess(state.runtime->device(), physical, context).state()) {
                        state.first_state.emplace(key, *now);
                    }
                }
                return session.run(line);
            },
            [&] { state.interrupt = true; });
        if (!result) {
            raise(error_types().debug_error, result.error());
        }
        // A command that ran but reported failure raises DebugError with its text, minus a leading
        // "error: " (7 characters).
        if (!result->ok) {
            raise_debug(result->text.starts_with("error: ") ? result->text.substr(7) : result->text);
        }
        return to_python(result->json);
    }

    // A command about every tile or the breakpoints, whichever is selected.
    py::object run_any(const std::string& line) {
        vyx_debug::Session& session = open_session();
        // Runs on whatever tile and context are currently selected, without recording first
        // states.
        auto result = run_released([&] { return session.run(line); });
        if (!result) {
            raise(error_types().debug_error, result.error());
        }
        return to_python(result->json);
    }

    // The physical tile of logical tile `number` (or physical `number`),
    // checked as the debugger's `tile` command checks it.
    std::uint16_t physical_of(std::uint32_t number, bool physical) {
        vyx_debug::Session& session = open_session();
        // Logical 12 is selected as "12", physical 12 as "p12". A rejected number raises
        // ValueError, and an accepted one stays the session's selected tile.
        if (auto selected = session.select_tile(fmt::format("{}{}", physical ? "p" : "", number)); !selected) {
            throw py::value_error(selected.error().message());
        }
        return session.physical_tile();
    }

    std::uint16_t logical_of(std::uint16_t physical) const {
        const auto map = state_->topology.logical_to_physical();
        // The logical number is the index at which `physical` appears in the logical-to-physical
        // map: if entry 3 holds 17, logical_of(17) is 3.
        return static_cast<std::uint16_t>(std::ranges::find(map, physical) - map.begin());
    }

    void restore() {
        // Unlike close(), this raises DebugError on a closed session.
        open_session();
        if (auto failed = run_released([&] { return state_->restore(); })) {
            raise(error_types().debug_error, *failed);
        }
    }

    // Does not check whether the session is open, so calling it again is harmless: restore() finds
    // no session and resetting empty members does nothing.
    void close() {
        if (auto failed = run_released([&] { return state_->close(); })) {
            raise(error_types().debug_error, *failed);
        }
    }

    bool closed() const { return state_->session == nullptr; }

private:
    // Every operation except close() and closed() goes through this check.
    vyx_debug::Session& open_session() {
        if (state_->session == nullptr) {
            raise_debug("the debugging session is closed");
        }
        return *state_->session;
    }

    std::shared_ptr<DebugState> state_;
};

// One context of one tile of a session.
struct Tile {
    // Shares ownership of the Session, so the Tile keeps the device loaded. After close(), each of
    // its operations raises DebugError.
    std::shared_ptr<Session> session;
    std::uint16_t physical;
    std::uint32_t context;

    py::object run(const std::string& line) const { return session->run(physical, context, line); }
    py::object where() const { return run("where"); }
    // Each call runs `where` again. A field the stop object lacks, such as pc while running, gives
    // None.
    py::object field(const char* name) const {
        py::object stop = where();
        if (!py::hasattr(stop, name)) {
            return py::none();
        }
        return stop.attr(name);
    }
};

// A member of a command's result. (An attribute accessor must not outlive
// the object it reads, so none is returned.)
py::object member(const py::object& result, const char* name) { return result.attr(name); }

// An int becomes hex text, so 4096 gives "0x1000", and must lie in 0 to 0xffffffff. A str is
// passed to `break` unchanged; any other type raises TypeError.
std::string location(const py::object& where) {
    if (py::isinstance<py::int_>(where)) {
        const auto address = where.cast<std::int64_t>();
        if (address < 0 || address > 0xffffffffll) {
            throw py::value_error(fmt::format("{} is not a tile memory address", address));
        }
        return fmt::format("{:#x}", address);
    }
    if (py::isinstance<py::str>(where)) {
        return where.cast<std::string>();
    }
    throw py::type_error("a breakpoint is at an address (int) or a symbol, optionally +OFFSET (str)");
}

void check_register(std::uint32_t number) {
    // Register numbers run from 0 to register_count - 1.
    if (number >= vyx_debug::register_count) {
        throw py::value_error(fmt::format("no register r{}: r0 to r{}", number, vyx_debug::register_count - 1));
    }
}

}  // namespace

// Registers the vyx.debug submodule and its Session and Tile classes on `module`.
void add_debug(py::module_& module) {
    py::module_ debug = module.def_submodule(
        "debug", "vyx-debug from Python: the debugger's operations on any tile of a loaded device, by the same code.");

    // Tile is named before Session's methods that return one, for their signatures.
    py::class_<Tile> tile_class(debug, "Tile", "One context of one tile of a debugging Session.");
    py::class_<Session, std::shared_ptr<Session>>(
        debug, "Session",
        "Session(config, sdk, *, device=None, wait=10.0): loads the stallmark application on `device` (hardware by "
        "default) as vyx-debug does, for debugging any tile. `wait` is how long a continue waits for a stop, in "
        "seconds (device time on the model). Use it in a `with` block, or call close(): either puts back every "
        "breakpoint word and lets every context run on that the session found running and left stopped. Memory "
        "and registers written through the session stay written.")
        .def(py::init<const std::string&, const std::string&, std::shared_ptr<Device>, double>(), py::arg("config"),
             py::arg("sdk"), py::kw_only(), py::arg("device") = py::none(), py::arg("wait") = 10.0)
        .def("__enter__", [](std::shared_ptr<Session> self) { return self; })
        .def("__exit__", [](Session& self, const py::object&, const py::object&, const py::object&) {
            // Returning false lets an exception from the `with` body propagate. An error from
            // close() raises instead.
            self.close();
            return false;
        })
        .def("close", &Session::close, "restore(), then the device is released. Safe to call again.")
        .def("restore", &Session::restore,
             "Puts back every breakpoint word and lets run on every context the session found running and left "
             "stopped, as leaving the `with` block does; the session stays open.")
        .def_property_readonly("closed", &Session::closed)
        .def(
            "tile",
            [](std::shared_ptr<Session> self, std::uint32_t number, bool physical, std::uint32_t context) {
                // The context is checked first, so a bad context never changes the session's
                // selected tile.
                if (context >= vyx_debug::context_count) {
                    throw py::value_error(fmt::format("{} is not a context (0 to {})", context, vyx_debug::context_count - 1));
                }
                const std::uint16_t tile = self->physical_of(number, physical);
                return Tile{std::move(self), tile, context};
            },
            py::arg("number"), py::kw_only(), py::arg("physical") = false, py::arg("context") = 0,
            "Context `context` of logical tile `number`, or of physical tile `number` with physical=True.")
        .def(
            "tiles", [](Session& self, const std::string& filter) { return member(self.run_any("info tiles " + filter), "tiles"); },
            py::arg("filter") = "",
            "Every tile as `info tiles` lists it (state, and pc, exception and symbol when stopped), filtered by a "
            "state or an exception name.")
        .def_property_readonly(
            "breakpoints", [](Session& self) { return member(self.run_any("info break"), "breakpoints"); },
            "The breakpoints, as `info break` lists them.")
        .def(
            "delete",
            [](Session& self, const py::args& numbers) {
                // With no numbers the command is a bare "delete", which removes every breakpoint
                // as the docstring says.
                std::string line = "delete";
                for (const py::handle number : numbers) {
                    if (!py::isinstance<py::int_>(number)) {
                        throw py::type_error("delete takes breakpoint numbers (int)");
                    }
                    // Any int is passed through, including negative ones. The command itself
                    // decides what it accepts.
                    line += fmt::format(" {}", number.cast<std::int64_t>());
                }
                return member(self.run_any(line), "deleted");
            },
            "Removes the breakpoints numbered, or all of them; returns the numbers removed.");

    tile_class
        .def_property_readonly("number", [](const Tile& tile) { return tile.session->logical_of(tile.physical); },
                               "logical tile number")
        .def_readonly("physical", &Tile::physical, "physical tile number")
        .def_readonly("context", &Tile::context)
        .def("where", &Tile::where,
             "State, and when stopped pc, status, exception and symbol, as `where` gives them.")
        .def_property_readonly("state", [](const Tile& tile) { return tile.field("state"); },
                               "'inactive', 'running', 'stopped (request)' or 'stopped'")
        .def_property_readonly("pc", [](const Tile& tile) { return tile.field("pc"); }, "pc, or None unless stopped")
        .def_property_readonly("status", [](const Tile& tile) { return tile.field("status"); },
                               "context status word, or None unless stopped")
        .def_property_readonly("exception", [](const Tile& tile) { return tile.field("exception"); },
                               "the exception name, e.g. 'TEXCPT_PBRK0', or None unless stopped")
        .def_property_readonly(
            "registers",
            [](const Tile& tile) {
                // Reads attributes r0 to r(register_count - 1) of the result's `registers` object,
                // in order.
                const py::object registers = member(tile.run("info registers"), "registers");
                std::vector<std::uint32_t> values;
                for (std::uint32_t n = 0; n < vyx_debug::register_count; ++n) {
                    values.push_back(registers.attr(fmt::format("r{}", n).c_str()).cast<std::uint32_t>());
                }
                return values;
            },
            "r0-r15 of the stopped context")
        .def(
            "read_register",
            [](const Tile& tile, std::uint32_t number) {
                check_register(number);
                // Register 3 is read with "print $r3".
                return member(tile.run(fmt::format("print $r{}", number)), "value");
            },
            py::arg("number"))
        .def(
            "write_register",
            [](const Tile& tile, std::uint32_t number, std::uint32_t value) {
                check_register(number);
                // The value is written in hex: 255 gives "set $r2 = 0xff" for register 2.
                tile.run(fmt::format("set $r{} = {:#x}", number, value));
            },
            py::arg("number"), py::arg("value"))
        .def(
            "read",
            [](const Tile& tile, std::uint32_t address, std::uint32_t count) {
                // count 4 at 0x1000 gives "x/4w 0x1000"; one value is taken from each entry of the
                // result's `words`.
                const py::object words = member(tile.run(fmt::format("x/{}w {:#x}", count, address)), "words");
                std::vector<std::uint32_t> values;
                for (const py::handle word : words) {
                    values.push_back(word.attr("value").cast<std::uint32_t>());
                }
                return values;
            },
            py::arg("address"), py::arg("count") = 1,
            "`count` memory words (at most 4096) from the aligned `address`, of the stopped context.")
        .def(
            "write",
            [](const Tile& tile, std::uint32_t address, std::uint32_t value) {
                tile.run(fmt::format("set *{:#x} = {:#x}", address, value));
            },
            py::arg("address"), py::arg("value"), "Writes one memory word.")
        .def("stop", [](const Tile& tile) { return tile.run("interrupt"); },
             "Stops the context if it runs (a stop request); returns where it is.")
        .def(
            "break_at", [](const Tile& tile, const py::object& where) { return member(tile.run("break " + location(where)), "breakpoint"); },
            py::arg("where"), "A breakpoint at an address, or a symbol with an optional +offset; returns its number.")
        .def("continue_", [](const Tile& tile) { return tile.run("continue"); },
             "Runs the stopped context until it stops, hits a breakpoint or is interrupted; returns the stop with its "
             "`reason` ('stopped', 'breakpoint', 'interrupted'). Raises DebugError when the session's wait runs out "
             "(the tile is then interrupted). Ctrl-C interrupts the tile and raises KeyboardInterrupt.")
        .def(
            "step",
            [](const Tile& tile, std::uint32_t count) {
                // A count of zero is refused here, before any command runs.
                if (count == 0) {
                    throw py::value_error("step: at least 1 instruction");
                }
                return tile.run(fmt::format("stepi {}", count));
            },
            py::arg("count") = 1, "Executes `count` instructions of the stopped context; returns where it stopped.")
        .def("__repr__", [](const Tile& tile) {
            // The logical number is looked up again on each repr.
            return fmt::format("<vyx.debug.Tile {} (physical {}) context {}>", tile.session->logical_of(tile.physical),
                               tile.physical, tile.context);
        });
}

}  // namespace vyx_python
