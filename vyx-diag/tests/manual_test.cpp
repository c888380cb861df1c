// The manual page documents every option --help lists, and the environment
// variables the model reads.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vyx_test_support.hpp"

namespace {

TEST(Manual, EveryOptionOfTheHelpIsInTheManualPage) {
    const auto help = vyx_test_support::run_program(VYX_BINARY_DIR "/bin/vyx-diag", {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string manual = vyx_test_support::read_text(VYX_SOURCE_DIR "/doc/vyx-diag.1.scd");

    // Option names stand at the start of the help's option lines.
    std::set<std::string> options;
    const std::regex option_line(R"(^  (?:-\w,)?(--[a-z][a-z-]*))", std::regex::ECMAScript | std::regex::multiline);
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option_line, std::regex_constants::match_default),
         end;
         it != end; ++it) {
        options.insert((*it)[1]);
    }
    EXPECT_GE(options.size(), 15u) << help.out;
    for (const std::string& option : options) {
        EXPECT_NE(manual.find("*" + option + "*"), std::string::npos) << option << " is not in the manual page";
    }
    for (const char* variable : {"VYX_DEVICE", "VYX_SIM_FAULTS", "VYX_SIM_SEED", "VYX_SIM_DEVICES", "VYX_SIM_THREADS",
                                 "VYX_SIM_CLOCK", "stuck=", "no-rise=", "no-fall=", "couple=", "alias=", "stops-after="}) {
        EXPECT_NE(manual.find(variable), std::string::npos) << variable << " is not in the manual page";
    }
}

}  // namespace
