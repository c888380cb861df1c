/*
 * Owns file descriptors and memory mappings through move-only wrappers that hand the actual
 * release to a ResourceReleaser; system_releaser() returns one shared SystemReleaser that forwards
 * to close(2) and munmap(2). Moving a wrapper carries its releaser along with the handle, so the
 * handle is later freed through the releaser that came with it. Assignment first frees whatever
 * the target held.
 */
#include "vyx_support/resource.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vyx_support {

namespace {

class SystemReleaser final : public ResourceReleaser {
public:
    int close(int fd) override { return ::close(fd); }
    int unmap(void* address, std::size_t length) override { return ::munmap(address, length); }
};

}  // namespace

ResourceReleaser& system_releaser() {
    // A function-local static, built on the first call and shared by every caller afterwards.
    static SystemReleaser releaser;
    return releaser;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed through the current releaser before the other's
        // releaser and descriptor are taken over.
        reset();
        releaser_ = other.releaser_;
        fd_ = other.release();
    }
    return *this;
}

std::expected<UniqueFd, OsError> UniqueFd::open(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_CLOEXEC is always added, so the descriptor is not inherited by a program started through
    // exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(OsError::last());
    }
    return UniqueFd(fd);
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close fails (EINTR
        // included), so it is never closed twice.
        releaser_->close(fd_);
    }
    fd_ = fd;
}

std::expected<void, OsError> UniqueFd::close() {
    if (fd_ < 0) {
        return {};
    }
    // Released before closing, so the wrapper holds no descriptor afterwards even when close
    // reports an error, the same as in reset.
    const int fd = release();
    if (releaser_->close(fd) != 0) {
        return std::unexpected(OsError::last());
    }
    return {};
}

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      releaser_(other.releaser_) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        reset();
        releaser_ = other.releaser_;
        length_ = std::exchange(other.length_, 0);
        address_ = std::exchange(other.address_, nullptr);
    }
    return *this;
}

std::expected<Mapping, OsError> Mapping::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    void* address = ::mmap(nullptr, length, prot, flags, fd, offset);
    // mmap reports failure with MAP_FAILED, not with a null pointer.
    if (address == MAP_FAILED) {
        return std::unexpected(OsError::last());
    }
    return Mapping(address, length);
}

void* Mapping::release() {
    // The caller now owns the region and must unmap it; the wrapper keeps neither its address nor
    // its length.
    length_ = 0;
    return std::exchange(address_, nullptr);
}

void Mapping::reset() {
    if (address_ != nullptr) {
        // The result of unmap is ignored; the wrapper is emptied either way.
        releaser_->unmap(address_, length_);
    }
    address_ = nullptr;
    length_ = 0;
}

}  // namespace vyx_support
