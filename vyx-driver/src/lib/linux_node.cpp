// The real device node: each call is the system call of the same name.
#include "vyx_driver/node.hpp"

#include <bit>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace vyx_driver {

int LinuxNode::open(const char* path, int flags) { return ::open(path, flags); }

int LinuxNode::close(int fd) { return ::close(fd); }

void* LinuxNode::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int LinuxNode::unmap(void* address, std::size_t length) { return ::munmap(address, length); }

int LinuxNode::advise(void* address, std::size_t length, int advice) { return ::madvise(address, length, advice); }

int LinuxNode::ioctl(int fd, unsigned long request, unsigned long argument) { return ::ioctl(fd, request, argument); }

// Device registers are little-endian, as is every host this driver builds for.
static_assert(std::endian::native == std::endian::little);

std::uint32_t LinuxNode::load32(const volatile std::uint32_t* address) { return *address; }

void LinuxNode::store32(volatile std::uint32_t* address, std::uint32_t value) { *address = value; }

NodeInterface::Clock::time_point LinuxNode::now() { return Clock::now(); }

void LinuxNode::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

NodeInterface& linux_node() {
    static LinuxNode node;
    return node;
}

}  // namespace vyx_driver
