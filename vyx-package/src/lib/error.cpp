// Messages of the package error.
#include "vyx_package/error.hpp"

#include <fmt/format.h>

namespace vyx_package {

std::string PackageError::message() const {
    return fmt::format("invalid package: {}", std::get<Invalid>(variant_).text);
}

}  // namespace vyx_package
