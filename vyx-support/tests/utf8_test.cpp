#include <gtest/gtest.h>

#include "vyx_support/utf8.hpp"

namespace {

using vyx_support::is_valid_utf8;
using vyx_support::utf8_lossy;

const std::string_view replacement = "\xEF\xBF\xBD";

std::string replacements(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out.append(replacement);
    }
    return out;
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    struct Case {
        std::string_view input;
        std::string expected;
    };
    const Case cases[] = {
        {"/dev/vyx0", "/dev/vyx0"},
        {"/dev/\xC3\xA9", "/dev/\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a\xFF" "b", "a" + replacements(1) + "b"},
        // A truncated sequence is one unit; decoding resumes at the breaker.
        {"\xE2\x82" "a", replacements(1) + "a"},
        {"\xF0\x9F\x98", replacements(1)},
        // Surrogates, overlong forms and values past U+10FFFF break at the
        // second byte, so every byte is its own unit.
        {"\xED\xA0\x80", replacements(3)},
        {"\xC0\xAF", replacements(2)},
        {"\xE0\x80\xAF", replacements(3)},
        {"\xF4\x90\x80\x80", replacements(4)},
        {"\x80\x80", replacements(2)},
        {std::string_view("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.expected == c.input);
    }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
    // Every two-byte string: the output is valid and unchanged when the input was.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char bytes[2] = {static_cast<char>(a), static_cast<char>(b)};
            const std::string_view input(bytes, 2);
            const std::string output = utf8_lossy(input);
            ASSERT_TRUE(is_valid_utf8(output)) << a << " " << b;
            if (is_valid_utf8(input)) {
                ASSERT_EQ(output, input);
            }
        }
    }
}

}  // namespace
