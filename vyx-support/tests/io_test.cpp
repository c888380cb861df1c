/*
 * Exercises the file helpers in a fresh temporary directory for each test: whole and bounded
 * reads, plain and atomic writes, and recognition of the temporary names that atomic writes use.
 * The Io fixture builds the directory name from the test name and the process id, and clears the
 * directory before and after each test. Its entries() lists what is left, so tests can assert that
 * no temporary file remains. Failures come back as values whose message carries the system
 * description and number. Bounded reads also report the limit that was exceeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vyx_support.hpp"

namespace {

namespace fs = std::filesystem;

class Io : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name plus the pid keeps different tests and concurrent test processes apart.
        // Running remove_all first clears leftovers from an earlier run that was killed before
        // TearDown.
        dir_ = fs::temp_directory_path() /
               ("vyx_support_io_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Sorting makes the comparison with an expected vector independent of directory iteration
        // order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(Io, WriteThenReadRoundTrips) {
    // 200000 bytes whose value changes from one byte to the next, so a read that dropped or
    // reordered chunks would not compare equal.
    vyx_support::Bytes bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_TRUE(vyx_support::write_file(dir_ / "f", bytes));
    EXPECT_EQ(vyx_support::read_file(dir_ / "f").value(), bytes);
    // A limit equal to the file size is accepted; only exceeding it fails, as the next test shows
    // with a 4-byte file and a limit of 3.
    EXPECT_EQ(vyx_support::read_file(dir_ / "f", bytes.size()).value(), bytes);
}

TEST_F(Io, MissingFileAndDirectoryAreOsErrors) {
    auto missing = vyx_support::read_file("/nonexistent/vyx/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto directory = vyx_support::read_file("/");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
    // Bounded reads report the same texts unchanged.
    auto bounded = vyx_support::read_file("/nonexistent/vyx/file", 10);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(bounded.error().exceeded_limit(), std::nullopt);
}

TEST_F(Io, BoundedReadStopsOneBytePastTheLimitWhateverTheFileIs) {
    const vyx_support::Bytes four = {1, 2, 3, 4};
    ASSERT_TRUE(vyx_support::write_file(dir_ / "four", four));
    EXPECT_EQ(vyx_support::read_file(dir_ / "four", 4).value(), four);
    auto over = vyx_support::read_file(dir_ / "four", 3);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), (dir_ / "four").string() + ": larger than the limit of 3 bytes");
    EXPECT_EQ(over.error().exceeded_limit(), 3u);
    EXPECT_EQ(over.error().os_error().code(), EFBIG);

    // An endless device and a pipe, neither of which has a size.
    auto zero = vyx_support::read_file("/dev/zero", 1 << 20);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "/dev/zero: larger than the limit of 1048576 bytes");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // The child opens the fifo for writing and writes the text without its terminating NUL. It
    // uses _exit, which skips the parent's atexit handlers, and exits with 1 if the write was
    // short.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open((dir_ / "fifo").c_str(), O_WRONLY);
        const char text[] = "pipe contents";
        ssize_t put = ::write(fd, text, sizeof text - 1);
        ::_exit(put == sizeof text - 1 ? 0 : 1);
    }
    auto piped = vyx_support::read_file(dir_ / "fifo", 100);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(piped);
    EXPECT_EQ(std::string(piped->begin(), piped->end()), "pipe contents");
}

TEST_F(Io, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    const fs::path target = dir_ / "artifact.json";
    ASSERT_TRUE(vyx_support::write_file(target, vyx_support::Bytes{'o', 'l', 'd'}));
    const vyx_support::Bytes fresh = {'n', 'e', 'w', '!'};
    // The replacement must leave only the target behind, both with and without sync.
    for (bool sync : {false, true}) {
        ASSERT_TRUE(vyx_support::write_file_atomic(target, fresh, {.mode = 0600, .sync = sync}));
        EXPECT_EQ(vyx_support::read_file(target).value(), fresh);
        EXPECT_EQ(entries(), std::vector<std::string>{"artifact.json"});
    }
    // The mode 0600 given in the options applies to the final file: owner read and write only.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Io, AtomicWriteFailureLeavesTheOldFileAndNoTemporary) {
    // The target is a directory: the rename fails after the temporary file
    // was written.
    fs::create_directories(dir_ / "taken" / "inside");
    // Renaming onto a non-empty directory fails, and entries() then shows that the temporary file
    // was removed.
    auto failed = vyx_support::write_file_atomic(dir_ / "taken", vyx_support::Bytes{1});
    ASSERT_FALSE(failed);
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    auto missing = vyx_support::write_file_atomic(dir_ / "no-such-dir" / "f", vyx_support::Bytes{1});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);

    // A symbolic link in place of the target is replaced, never followed.
    ASSERT_TRUE(vyx_support::write_file(dir_ / "victim", vyx_support::Bytes{'v'}));
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    ASSERT_TRUE(vyx_support::write_file_atomic(dir_ / "link", vyx_support::Bytes{'n'}));
    // victim keeps its old byte, and link itself is replaced by a regular file.
    EXPECT_EQ(vyx_support::read_file(dir_ / "victim").value(), vyx_support::Bytes{'v'});
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
}

TEST(AtomicWriteTemporary, NamesAreRecognised) {
    EXPECT_TRUE(vyx_support::is_atomic_write_temporary(".kernel.o.tmp.1234.00ff00ff00ff00ff"));
    EXPECT_TRUE(vyx_support::is_atomic_write_temporary(".a.b.tmp.1.a"));
    // The rejected forms are: no leading dot, no leading dot before .tmp, a non-digit in the
    // number field, a non-hex character in the last field, nothing between the dot and .tmp, and
    // an empty number or hex field.
    for (const char* name : {"kernel.o", ".kernel.o", ".kernel.o.tmp.12x.00ff", ".kernel.o.tmp.12.00FG", ".tmp.1.a",
                             "kernel.o.tmp.12.00ff", ".x.tmp..ff", ".x.tmp.1."}) {
        EXPECT_FALSE(vyx_support::is_atomic_write_temporary(name)) << name;
    }
}

}  // namespace
