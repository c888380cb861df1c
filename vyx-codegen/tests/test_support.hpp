// Helpers shared by the code generation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyx_codegen.hpp"
#include "vyx_support/bytes.hpp"

namespace vyx_codegen {

// Failures print errors by their messages.
inline void PrintTo(const CodegenError& error, std::ostream* os) { *os << error.message(); }
inline void PrintTo(const MemoryLayoutError& error, std::ostream* os) { *os << error.message(); }

}  // namespace vyx_codegen

namespace vyx_codegen::test {

// Words in hex, so that a mismatch shows the instruction fields.
inline std::string hex(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (const std::uint32_t word : words) {
        text += fmt::format("{:08X} ", word);
    }
    return text;
}

inline std::vector<std::uint32_t> words_of(const vyx_support::Bytes& bytes) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        words.push_back(vyx_support::load_le32(bytes.data() + i));
    }
    return words;
}

#define EXPECT_WORDS(actual, ...) \
    EXPECT_EQ(::vyx_codegen::test::hex(actual), ::vyx_codegen::test::hex(std::vector<std::uint32_t>{__VA_ARGS__}))

inline CodegenError invalid_error(const std::string& text) { return invalid(text); }

inline CodegenError schedule_error(const std::string& operand) {
    return CodegenError(vyx_exchange::ExchangeError(vyx_exchange::ExchangeError::Schedule{operand}));
}

}  // namespace vyx_codegen::test
