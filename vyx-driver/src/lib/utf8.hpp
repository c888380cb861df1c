// Lossy UTF-8 for log fields: paths are bytes, log fields are text.
#pragma once

#include <string>
#include <string_view>

namespace vyx_driver::detail {

// `bytes` with every ill-formed subsequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vyx_driver::detail
