// Messages and causes of the runtime's error.
#include <fmt/format.h>

#include "vyx_runtime.hpp"

namespace vyx_runtime {

std::string RuntimeError::message() const {
    return fmt::format("driver error: {}", driver_error().message());
}

const vyx_support::Error* RuntimeError::cause() const {
    return &driver_error();
}

}  // namespace vyx_runtime
