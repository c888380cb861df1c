// Messages and causes of the code generation error.
#include "vyx_codegen/error.hpp"

#include <fmt/format.h>

namespace vyx_codegen {

// An Exchange error is described by its wrapped encoder error. Any other kind is read as Invalid,
// and std::get throws if it is neither.
std::string CodegenError::message() const {
    if (const auto* exchange = std::get_if<Exchange>(&kind_)) {
        return fmt::format("exchange encoding failed: {}", exchange->error.message());
    }
    return fmt::format("invalid tile program: {}", std::get<Invalid>(kind_).text);
}

// Points into this error, so it stays valid only as long as this error does; Invalid errors have
// no cause.
const vyx_support::Error* CodegenError::cause() const {
    if (const auto* exchange = std::get_if<Exchange>(&kind_)) {
        return &exchange->error;
    }
    return nullptr;
}

}  // namespace vyx_codegen
