#include <filesystem>

#include <gtest/gtest.h>

#include "vyx_support.hpp"

namespace {

TEST(Io, WriteThenReadRoundTrips) {
    auto dir = std::filesystem::temp_directory_path() / ("vyx_support_io_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    vyx_support::Bytes bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_TRUE(vyx_support::write_file(dir / "f", bytes));
    EXPECT_EQ(vyx_support::read_file(dir / "f").value(), bytes);
    std::filesystem::remove_all(dir);
}

TEST(Io, MissingFileAndDirectoryAreOsErrors) {
    auto missing = vyx_support::read_file("/nonexistent/vyx/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto directory = vyx_support::read_file("/");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

}  // namespace
