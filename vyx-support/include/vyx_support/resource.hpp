// Owners of operating-system resources, one resource each: a file descriptor
// (`UniqueFd`) and a memory mapping (`Mapping`). Both are move-only and
// release what they own exactly once, on destruction or on an explicit
// release. The release goes through a `ResourceReleaser`: the operating
// system by default, or an injected layer (a device node seam, a model in
// tests) that must see the close and unmap of everything it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <sys/types.h>

#include "vyx_support/error.hpp"

namespace vyx_support {

// The two release calls, with the system calls' conventions (0 or -1 and
// errno).
class ResourceReleaser {
public:
    virtual int close(int fd) = 0;
    virtual int unmap(void* address, std::size_t length) = 0;

protected:
    ~ResourceReleaser() = default;
};

// close(2) and munmap(2); stateless, one instance for the process.
ResourceReleaser& system_releaser();

class UniqueFd {
public:
    UniqueFd() = default;
    // Adopts `fd` (a negative value owns nothing).
    explicit UniqueFd(int fd, ResourceReleaser& releaser = system_releaser()) : fd_(fd), releaser_(&releaser) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()), releaser_(other.releaser_) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // open(2) with O_CLOEXEC added.
    static std::expected<UniqueFd, OsError> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is owned, ignoring a close failure, and adopts `fd`.
    void reset(int fd = -1);
    // Closes now and reports a close failure, which after writes can be the
    // first sign of lost data. Owns nothing afterwards, whatever the result.
    std::expected<void, OsError> close();

private:
    int fd_ = -1;
    ResourceReleaser* releaser_ = &system_releaser();
};

class Mapping {
public:
    Mapping() = default;
    // Adopts a mapping of `length` bytes at `address` (nullptr owns nothing).
    Mapping(void* address, std::size_t length, ResourceReleaser& releaser = system_releaser())
        : address_(address), length_(length), releaser_(&releaser) {}
    ~Mapping() { reset(); }

    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // mmap(2) at an address of the system's choice.
    static std::expected<Mapping, OsError> map(std::size_t length, int prot, int flags, int fd, off_t offset);

    void* data() const { return address_; }
    std::size_t size() const { return length_; }
    bool valid() const { return address_ != nullptr; }
    explicit operator bool() const { return valid(); }
    std::span<std::uint8_t> bytes() const { return {static_cast<std::uint8_t*>(address_), length_}; }

    // Gives up ownership without unmapping.
    void* release();
    // Unmaps what is owned (a failure is ignored) and owns nothing.
    void reset();

private:
    void* address_ = nullptr;
    std::size_t length_ = 0;
    ResourceReleaser* releaser_ = &system_releaser();
};

}  // namespace vyx_support
