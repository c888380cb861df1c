// stallmark CONFIG SDK: the bring-up probe. The device is the kernel driver's
// "/dev/vyx0" unless VYX_DEVICE=sim explicitly selects the in-process device
// model; VYX_LOG=info then names the model on standard error. Only --help (or
// -h) and --version, as the whole first argument, are options; everything
// else, "-hv" and "--help=x" included, is the probe's positional command line,
// taken as it is.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_probe/probe.hpp"
#include "vyx_device_model.hpp"
#include "vyx_support/cli.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/heap.hpp"
#include "vyx_support/last_resort.hpp"

int main(int argc, char** argv) {
    vyx_support::place_heap_on_huge_pages();
    vyx_support::install_last_resort_handler();
    vyx_probe::guard_standard_streams();
    CLI::App app(
        "The bring-up probe of the VYX device: builds a program for every tile, loads them and succeeds when "
        "tile 0 stops on TEXCPT_PBRK0. Run it from the directory that holds device/static_runtime.S "
        "(installed: PREFIX/share/vyx); see stallmark(1).\n",
        "stallmark");
    vyx_support::cli::describe(app, "stallmark CONFIG SDK");
    // The probe reads its arguments itself; CLI11 sees only an option that is
    // the whole first argument, and nothing after it.
    if (const std::string_view first = argc > 1 ? argv[1] : "";
        first == "--help" || first == "-h" || first == "--version") {
        if (auto status = vyx_support::cli::parse(app, 2, argv, 1)) {
            return *status;
        }
    }

    const vyx_support::log::LogSettings log_settings{std::getenv("VYX_LOG"), std::getenv("VYX_LOG_FORMAT")};
    if (auto logging = vyx_support::log::install_stderr_sink(log_settings); !logging) {
        std::fputs(vyx_support::format_report(logging.error()).c_str(), stderr);
        return 1;
    }
    const std::vector<std::string> arguments(argv, argv + argc);

    auto selection = device_model::select_node(device_model::Environment::read(std::getenv), vyx_driver::linux_node());
    if (!selection) {
        std::fputs(vyx_support::format_report(selection.error()).c_str(), stderr);
        return 1;
    }
    if (selection->model() != nullptr) {
        VYX_LOG(vyx_support::log::Level::Info, "stallmark", "running on the device model, not on hardware",
                {"VYX_DEVICE", "sim"}, {"node", selection->model()->options().node_path});
    }
    return vyx_probe::run_process(arguments, stdout, stderr, selection->node());
}
