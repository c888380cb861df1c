// stallmark CONFIG SDK: the bring-up probe. The device is the kernel driver's
// "/dev/vyx0" unless VYX_DEVICE=sim explicitly selects the in-process device
// model; VYX_LOG=info then names the model on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "probe.hpp"
#include "vyx_device_model.hpp"
#include "vyx_support/log.hpp"

int main(int argc, char** argv) {
    vyx_support::log::install_stderr_sink_from_env();
    const std::vector<std::string> arguments(argv, argv + argc);

    auto selection = device_model::select_node_from_env(vyx_driver::linux_node());
    if (!selection) {
        std::fputs(vyx_support::format_report(selection.error()).c_str(), stderr);
        return 1;
    }
    if (selection->model() != nullptr) {
        VYX_LOG(vyx_support::log::Level::Info, "stallmark", "running on the device model, not on hardware",
                {"VYX_DEVICE", "sim"}, {"node", selection->model()->options().node_path});
    }
    return stallmark::run_process(arguments, stdout, stderr, selection->node());
}
