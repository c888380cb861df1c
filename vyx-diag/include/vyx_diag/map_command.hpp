// `vyx-diag map REPORT.json [--map FILE.svg] [--color WHEN] [--quiet]`: a
// saved JSON report drawn again, without a device.
#pragma once

namespace vyx_diag {

// argv[0] is "map". Returns the exit status: 0 when drawn, 2 on an error.
int map_command(int argc, char** argv);

}  // namespace vyx_diag
