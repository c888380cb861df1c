// The driver's error value from the operating system's errno.
#include "vyx_driver/error.hpp"

namespace vyx_driver {

DriverError io_error(std::string_view operation) {
    return DriverError::Io{std::string(operation), vyx_support::OsError::last()};
}

}  // namespace vyx_driver
