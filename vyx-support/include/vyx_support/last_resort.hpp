// The last resort of a tool's main: an exception that nothing caught ends
// the process with "internal error: WHAT" on standard error and exit status
// 2, instead of an abort and a core dump.
#pragma once

namespace vyx_support {

// Call first thing in main.
void install_last_resort_handler();

}  // namespace vyx_support
