/*
 * Checks the shared helpers against concrete results: a TempDir's life, the fixture's directory
 * name, how run_bash passes arguments and reports status or a signal, and the exact bytes the
 * builders produce.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyx_test_support;

TEST(TempDir, IsFreshAndGoesAwayWithEverythingInIt) {
    fs::path kept;
    {
        TempDir dir("vyx_test_support_tempdir");
        kept = dir.path();
        EXPECT_TRUE(fs::is_empty(kept));
        write_text(dir / "a" / "b.txt", "text");
        EXPECT_EQ(read_text(dir / "a" / "b.txt"), "text");
    }
    EXPECT_FALSE(fs::exists(kept));
}

class Fixture : public TempDirTest {};

TEST_F(Fixture, DirectoryIsNamedAfterTheTest) {
    EXPECT_NE(dir().filename().string().find("Fixture_DirectoryIsNamedAfterTheTest"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir()));
}

TEST(RunProgram, CapturesBothStreamsAndTheStatusWithoutAShell) {
    // Both arguments hold shell syntax, yet come back unchanged, because they reach the script as
    // $1 and $2 rather than as part of its text.
    const ProgramRun run = run_bash("echo \"$1\"; echo \"$2\" >&2; exit 4", {"$(rm -rf /) 'x'", "two words"});
    EXPECT_EQ(run.out, "$(rm -rf /) 'x'\n");
    EXPECT_EQ(run.err, "two words\n");
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.ended, "exit status: 4");
    EXPECT_FALSE(run.timed_out);

    // $$ is the shell's own pid, so bash kills itself; a death by signal leaves status -1.
    const ProgramRun killed = run_bash("kill -KILL $$");
    EXPECT_EQ(killed.status, -1);
    EXPECT_EQ(killed.ended, "signal: 9 (SIGKILL)");
}

TEST(Builders, ConfigurationImageAndApplication) {
    // Expected: the 8 magic bytes, count 1, offset 0x1000 as 00 10 00 00, then value 0x55, each as
    // a little-endian u32.
    EXPECT_EQ(configuration_image({{0x1000, 0x55}}),
              (vyx_support::Bytes{'V', 'Y', 'X', 'C', 'F', 'G', '1', 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0x55, 0, 0, 0}));
    // No records with a custom magic leaves 8 magic bytes plus the 4-byte count.
    EXPECT_EQ(configuration_image({}, std::string_view("VYXCFG2", 8)).size(), 12u);
    const auto application = application_of(3, {0x11223344});
    ASSERT_EQ(application.tiles.size(), 3u);
    EXPECT_EQ(application.tiles[2].physical_tile, 2u);
    ASSERT_EQ(application.tiles[0].segments.size(), 1u);
    EXPECT_EQ(application.tiles[0].segments[0].address, 0x4C010u);
    EXPECT_EQ(application.tiles[0].segments[0].memory_size, 4u);
    // 0x11223344 written little-endian is 44 33 22 11.
    EXPECT_EQ(application.tiles[0].segments[0].data, (vyx_support::Bytes{0x44, 0x33, 0x22, 0x11}));
}

}  // namespace
