// The probe's one sequence, top to bottom: arguments, configuration image,
// tile programs, package build, bootloader, device open and configuration,
// load, the busy poll of the watched tile, and the report. Every error ends
// the run unchanged inside the generic error, so its chain of causes reaches
// the report.
#include "vyx_probe/probe.hpp"
#include "vyx_probe/stopwatch.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vyx_elf.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/poll.hpp"

namespace vyx_probe {

namespace {

using vyx_support::AnyError;
using vyx_support::log::Level;

constexpr std::uint32_t context = 0;
constexpr auto trap_timeout = std::chrono::seconds(2);

// Marks the end of one phase of the run (an INFO event) for whoever listens:
// its wall-clock duration, and the device time it took where the node keeps
// the device's own clock.
class PhaseClock {
public:
    explicit PhaseClock(vyx_driver::NodeInterface& node) : stopwatch_(&node) {}

    void finished(std::string_view phase) {
        const Lap lap = stopwatch_.lap();
        const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(lap.wall).count();
        if (!lap.device) {
            VYX_LOG(Level::Info, "stallmark", "phase finished", {"phase", phase}, {"elapsed_us", elapsed_us});
            return;
        }
        VYX_LOG(Level::Info, "stallmark", "phase finished", {"phase", phase}, {"elapsed_us", elapsed_us},
                {"device_us", std::chrono::duration_cast<std::chrono::microseconds>(*lap.device).count()});
    }

private:
    Stopwatch stopwatch_;
};

std::unexpected<AnyError> fail(AnyError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::expected<std::vector<vyx_codegen::TileProgram>, vyx_support::ConversionError> tile_programs(
    const vyx_exchange::Topology& topology) {
    auto count = vyx_support::checked_cast<std::uint16_t>(topology.tile_count());
    if (!count) {
        return std::unexpected(count.error());
    }
    std::vector<vyx_codegen::TileProgram> programs;
    programs.reserve(*count);
    for (std::uint16_t tile = 0; tile < *count; ++tile) {
        vyx_codegen::ComputeStep step;
        step.symbol = stallmark_symbol;
        step.input_addresses = {vyx_codegen::TileAddress::absolute(kernel_address)};
        step.output_address = vyx_codegen::TileAddress::absolute(kernel_address);
        programs.push_back(vyx_codegen::TileProgram{.tile = tile, .steps = {vyx_codegen::TileStep{std::move(step)}}});
    }
    return programs;
}

std::expected<vyx_package::Application, AnyError> build_application(const std::string& sdk) {
    // The topology, the programs and the toolchain live only for the build.
    const auto topology = vyx_exchange::Topology::k7m0();
    auto programs = tile_programs(topology);
    if (!programs) {
        return fail(programs.error());
    }
    const auto toolchain = vyx_elf::Toolchain::from_sdk(sdk);
    auto built = vyx_codegen::build_tile_program_package(*programs, {}, toolchain, runtime_source);
    if (!built) {
        return fail(std::move(built.error()));
    }
    return std::move(*built);
}

std::string report_line(std::uint32_t tile, std::uint32_t pc, std::uint32_t status,
                        vyx_driver::TileException exception) {
    return fmt::format("tile={} pc={:#010x} status={:#010x} exception={}\n", tile, pc, status, exception);
}

std::expected<TrapReport, AnyError> watch_trap(const std::string& configuration_path, const std::string& sdk,
                                               vyx_driver::NodeInterface& node) {
    PhaseClock phases(node);

    auto configuration = vyx_support::read_file(configuration_path, configuration_limit);
    if (!configuration) {
        return fail(configuration.error());
    }

    auto application = build_application(sdk);
    if (!application) {
        return fail(std::move(application.error()));
    }
    phases.finished("build");

    auto bootloader = vyx_support::read_file(std::filesystem::path(sdk) / bootloader_path, bootloader_limit);
    if (!bootloader) {
        return fail(bootloader.error());
    }

    auto runtime = vyx_runtime::Runtime::open(device_path, *configuration, node);
    if (!runtime) {
        return fail(std::move(runtime.error()));
    }
    vyx_driver::Device& device = runtime->device();
    phases.finished("open and configure");

    if (auto loaded = runtime->load(*application, *bootloader, 0); !loaded) {
        return fail(std::move(loaded.error()));
    }
    phases.finished("load");

    // The package builder always emits one image per program.
    auto physical = vyx_support::checked_cast<std::uint16_t>(application->tiles.front().physical_tile);
    if (!physical) {
        return fail(physical.error());
    }
    // A busy poll: the state is read at least once, whatever the clock says.
    auto stopped = vyx_support::poll_until(
        node, node.now() + trap_timeout, std::chrono::nanoseconds::zero(),
        [&]() -> std::expected<bool, vyx_driver::DriverError> {
            auto state = device.tile_context_state(*physical, context);
            if (!state) {
                return std::unexpected(std::move(state.error()));
            }
            return *state == vyx_hw::TILE_CONTEXT_STOPPED;
        });
    if (!stopped) {
        return fail(std::move(stopped.error()));
    }
    if (*stopped == vyx_support::PollOutcome::TimedOut) {
        return fail(vyx_support::MessageError("memory-resident trap timed out"));
    }
    auto status = device.read_tile_context_status(*physical, context);
    if (!status) {
        return fail(std::move(status.error()));
    }
    const auto exception = vyx_driver::TileException::from_status(*status);
    auto pc = device.read_tile_program_counter(*physical, context);
    if (!pc) {
        return fail(std::move(pc.error()));
    }
    phases.finished("watch");
    return TrapReport{*physical, *pc, *status, exception};
}

std::expected<void, AnyError> run(std::span<const std::string> arguments, std::FILE* out,
                                  vyx_driver::NodeInterface& node) {
    if (arguments.size() < 3) {
        return fail(vyx_support::MessageError(usage));
    }
    auto trap = watch_trap(arguments[1], arguments[2], node);
    if (!trap) {
        return fail(std::move(trap.error()));
    }
    const std::string line = report_line(trap->tile, trap->pc, trap->status, trap->exception);
    if (std::fputs(line.c_str(), out) == EOF || std::fflush(out) != 0) {
        return fail(vyx_support::OsError::last());
    }
    if (trap->exception != vyx_driver::TileException::PatchedBreak0) {
        return fail(vyx_support::MessageError("not TEXCPT_PBRK0"));
    }
    return {};
}

int run_process(std::span<const std::string> arguments, std::FILE* out, std::FILE* err,
                vyx_driver::NodeInterface& node) {
    auto result = run(arguments, out, node);
    if (result) {
        return 0;
    }
    const std::string report = vyx_support::format_report(result.error());
    std::fputs(report.c_str(), err);
    std::fflush(err);
    return 1;
}

void guard_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open takes the lowest free number, which is `fd` itself: the
        // lower streams are open by now. Without /dev/null there is nothing
        // to hold the number with, and the probe goes on regardless.
        const int held = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        static_cast<void>(held);
    }
}

}  // namespace vyx_probe
