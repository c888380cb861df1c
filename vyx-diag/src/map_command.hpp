// `vyx-diag map REPORT.json [--map FILE.svg] [--color WHEN] [--quiet]`: a
// saved JSON report drawn again, without a device.
#pragma once

#include <optional>
#include <string>

namespace vyx_diag {

// argv[0] is "map"; `no_color` is the environment's NO_COLOR. Returns the
// exit status: 0 when drawn, 2 on an error.
int map_command(int argc, char** argv, const std::optional<std::string>& no_color);

}  // namespace vyx_diag
