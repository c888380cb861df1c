// UTF-8 validation and lossy decoding. Paths and names are bytes; log fields
// and messages are text. Both follow the well-formed byte sequences of the
// Unicode standard (table 3-7): no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace vyx_support {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed subsequence replaced by U+FFFD, one
// replacement per maximal subpart: a lead byte and the continuation bytes
// that may still follow it form one unit; a unit that breaks off is replaced
// once and decoding resumes at the breaking byte.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vyx_support
