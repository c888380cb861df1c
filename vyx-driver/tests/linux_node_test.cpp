/*
 * Runs the real Linux node against the operating system. Opening a path that does not exist
 * returns -1 with ENOENT in errno. A 32-bit store and its load go through an anonymous private
 * mapping the size of the configuration window, so no device is needed.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "vyx_driver.hpp"

namespace {

TEST(LinuxNode, OpenOfAMissingNodeFailsWithErrno) {
    vyx_driver::NodeInterface& node = vyx_driver::linux_node();
    errno = 0;
    EXPECT_EQ(node.open("/nonexistent/vyx0", O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LinuxNode, RegisterAccessesAreSingleWordsOfTheMappedWindow) {
    vyx_driver::NodeInterface& node = vyx_driver::linux_node();
    void* window = node.map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(window, MAP_FAILED);
    auto* words = static_cast<volatile std::uint32_t*>(window);
    node.store32(words + 0x7FFFC / 4, 0xDEADBEEF);
    EXPECT_EQ(node.load32(words + 0x7FFFC / 4), 0xDEADBEEFu);
    EXPECT_EQ(node.unmap(window, vyx_hw::CONFIG_WINDOW_SIZE), 0);
}

}  // namespace
