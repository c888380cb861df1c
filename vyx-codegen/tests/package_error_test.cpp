// Messages and causes of every package build error variant and the
// conversions from the errors of the modules package building calls.
#include <gtest/gtest.h>

#include <errno.h>

#include "package_support.hpp"

namespace vyx_codegen {
namespace {

// One conversion into PackageBuildError: its expected kind, its full message, and the message of
// its single cause, where an empty cause means none is expected.
struct ErrorCase {
    const char* name;
    PackageBuildError error;
    PackageBuildError::Kind kind;
    std::string message;
    std::string cause;  // empty: no cause
};

// Each module error becomes a PackageBuildError by conversion. The wrapped kinds put a fixed
// prefix before the module's message and keep that error as cause. Invalid and MemoryLayout errors
// carry no cause, and a layout overlap is reported as Kind Invalid.
std::vector<ErrorCase> cases() {
    // Logical tile 1472 is one past the last K7M0 tile, hence the out-of-range message.
    const vyx_exchange::ExchangeError tile(vyx_exchange::ExchangeError::Tile{1472});
    const vyx_package::PackageError package = vyx_package::PackageError::invalid("application has no tiles");
    const vyx_elf::ElfError link = vyx_elf::ElfError::link("missing entry symbol vyx_stack_static_start");
    return {
        {"Codegen", invalid("compute symbol is empty"), PackageBuildError::Kind::Codegen,
         "code generation failed: invalid tile program: compute symbol is empty",
         "invalid tile program: compute symbol is empty"},
        {"Elf", link, PackageBuildError::Kind::Elf,
         "ELF processing failed: link error: missing entry symbol vyx_stack_static_start",
         "link error: missing entry symbol vyx_stack_static_start"},
        {"Exchange", tile, PackageBuildError::Kind::Exchange,
         "exchange encoding failed: logical tile 1472 is out of range", "logical tile 1472 is out of range"},
        {"Package", package, PackageBuildError::Kind::Package,
         "package construction failed: invalid package: application has no tiles",
         "invalid package: application has no tiles"},
        {"Io", vyx_support::OsError(ENOENT), PackageBuildError::Kind::Io,
         "I/O error: No such file or directory (os error 2)", "No such file or directory (os error 2)"},
        {"Integer", vyx_support::ConversionError{}, PackageBuildError::Kind::Integer,
         "integer conversion failed: out of range integral type conversion attempted",
         "out of range integral type conversion attempted"},
        {"Invalid", PackageBuildError::invalid("tile index overflow"), PackageBuildError::Kind::Invalid,
         "invalid package build: tile index overflow", ""},
        {"MemoryLayout", MemoryLayoutError(MemoryLayoutError::Overlap{"tile-program data", 0x50000, 0x50010}),
         PackageBuildError::Kind::Invalid,
         "invalid package build: tile-memory region tile-program data at 0x50000..0x50010 overlaps another allocation",
         ""},
    };
}

TEST(PackageBuildError, MessagesAndCauses) {
    for (const ErrorCase& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        const vyx_support::Error* cause = c.error.cause();
        if (c.cause.empty()) {
            EXPECT_EQ(cause, nullptr);
        } else {
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->message(), c.cause);
            // Causes are one level deep: each cause here has no cause of its own.
            EXPECT_EQ(cause->cause(), nullptr);
        }
    }
}

}  // namespace
}  // namespace vyx_codegen
