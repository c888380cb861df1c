// The node and request layer of the model: open, the configuration window
// mapping, anonymous mappings passed to the system, and the kernel driver's
// requests with their argument records.
#include "kernel_node.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace device_model {

namespace {

// The descriptor the model hands out; no real file has it open.
constexpr int MODEL_FD = 0x7A5C;

int fail(int error) {
    errno = error;
    return -1;
}

// Host memory the way the kernel gives it fastest: a pre-faulted private
// mapping (MAP_POPULATE) is made without population, asked for transparent
// huge pages and then populated writable in one pass, so that it takes a few
// faults of 2 MiB instead of one per 4 KiB page. Where the kernel refuses the
// population, the mapping is made as asked. Either way the memory is the
// same: private, anonymous, zeroed and present.
void* host_memory(std::size_t length, int prot, int flags, off_t offset) {
    const bool populated_private_writable = (flags & MAP_POPULATE) != 0 && (flags & MAP_PRIVATE) != 0 &&
                                            (prot & PROT_WRITE) != 0;
    if (populated_private_writable) {
        void* memory = ::mmap(nullptr, length, prot, flags & ~MAP_POPULATE, -1, offset);
        if (memory == MAP_FAILED) {
            return memory;
        }
        ::madvise(memory, length, MADV_HUGEPAGE);  // a hint: without it, 4 KiB pages
        if (::madvise(memory, length, MADV_POPULATE_WRITE) == 0) {
            return memory;
        }
        ::munmap(memory, length);
    }
    return ::mmap(nullptr, length, prot, flags, -1, offset);
}

}  // namespace

KernelNode::KernelNode(ModelContext& context, RegisterFile& registers, std::function<void()> reset_device)
    : context_(context), registers_(registers), reset_device_(std::move(reset_device)) {}

int KernelNode::open(const char* path, int flags) {
    if (context_.faults.open_errno != 0) {
        return fail(context_.faults.open_errno);
    }
    if (path == nullptr) {
        return fail(EFAULT);
    }
    if (context_.options.node_path != path) {
        return fail(ENOENT);
    }
    if (open_) {
        return fail(EBUSY);
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        return fail(EACCES);
    }
    open_ = true;
    return MODEL_FD;
}

int KernelNode::close(int fd) {
    if (!open_ || fd != MODEL_FD) {
        return fail(EBADF);
    }
    // As the kernel driver does on release: the node's attachments go with it.
    open_ = false;
    attached_ = false;
    attachments_.clear();
    return 0;
}

void* KernelNode::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0) {
        // Host memory (transport buffers): the process's own, as with the real node.
        if (context_.faults.host_buffer_errno != 0) {
            errno = context_.faults.host_buffer_errno;
            return MAP_FAILED;
        }
        return host_memory(length, prot, flags, offset);
    }
    if (context_.faults.map_errno != 0) {
        errno = context_.faults.map_errno;
        return MAP_FAILED;
    }
    if (!open_ || fd != MODEL_FD) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (length != vyx_hw::CONFIG_WINDOW_SIZE || offset != 0 || (flags & MAP_SHARED) == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if ((prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE)) {
        errno = EACCES;
        return MAP_FAILED;
    }
    ++window_mappings_;
    return registers_.window();
}

int KernelNode::unmap(void* address, std::size_t length) {
    if (address != registers_.window()) {
        return ::munmap(address, length);
    }
    if (length != vyx_hw::CONFIG_WINDOW_SIZE || window_mappings_ == 0) {
        return fail(EINVAL);
    }
    --window_mappings_;
    return 0;
}

// The register offset of a window address, or nothing (recorded) when the
// access is not an aligned word of a mapped window.
std::optional<std::uint32_t> KernelNode::window_offset(const volatile std::uint32_t* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(registers_.window());
    if (at < base || at - base >= vyx_hw::CONFIG_WINDOW_SIZE || (at - base) % 4 != 0) {
        context_.violation(fmt::format("register access at host address {:#x} is not a word of the configuration window", at));
        return std::nullopt;
    }
    if (window_mappings_ == 0) {
        context_.violation(fmt::format("register access at offset {:#x} while the configuration window is not mapped", at - base));
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(at - base);
}

int KernelNode::ioctl(int fd, unsigned long request, unsigned long argument) {
    if (!open_ || fd != MODEL_FD) {
        return fail(EBADF);
    }
    if (auto it = context_.faults.ioctl_errno.find(request); it != context_.faults.ioctl_errno.end()) {
        return fail(it->second);
    }
    return answer(request, argument);
}

int KernelNode::answer(unsigned long request, unsigned long argument) {
    const bool known = std::ranges::find(vyx_hw::IOCTL_REQUESTS, request) != vyx_hw::IOCTL_REQUESTS.end();
    if (!known) {
        return fail(ENOTTY);
    }
    if (request != vyx_hw::IOCTL_ATTACH_VYX && !attached_) {
        context_.violation(fmt::format("ioctl {:#x} before the node was attached", request));
        return fail(EINVAL);
    }
    switch (request) {
    case vyx_hw::IOCTL_ATTACH_VYX:
    case vyx_hw::IOCTL_SET_VYX_ID:
    case vyx_hw::IOCTL_STOP_MONITORING:
    case vyx_hw::IOCTL_START_MONITORING:
    case vyx_hw::IOCTL_ACCUMULATE_ERRORS:
    case vyx_hw::IOCTL_NOTIFY_RESET:
        if (argument != 0) {
            context_.violation(fmt::format("ioctl {:#x} takes the value 0, got {:#x}", request, argument));
            return fail(EINVAL);
        }
        if (request == vyx_hw::IOCTL_ATTACH_VYX) {
            attached_ = true;
        } else if (request == vyx_hw::IOCTL_STOP_MONITORING) {
            monitoring_ = false;
        } else if (request == vyx_hw::IOCTL_START_MONITORING) {
            monitoring_ = true;
        }
        return 0;
    case vyx_hw::IOCTL_SET_SECONDARY_VYX_ID: {
        if (argument == 0) {
            return fail(EFAULT);
        }
        std::uint32_t id = 0;
        std::memcpy(&id, reinterpret_cast<const void*>(argument), sizeof id);
        if (id != 0) {
            context_.violation(fmt::format("secondary VYX ID {} requested; this device has only ID 0", id));
            return fail(EINVAL);
        }
        return 0;
    }
    case vyx_hw::IOCTL_ICU_MAILBOX: return icu_mailbox(argument);
    case vyx_hw::IOCTL_ATTACH_HOST_BUFFER: return attach_host_buffer(argument);
    case vyx_hw::IOCTL_DETACH_HOST_BUFFER: {
        if (argument >= vyx_hw::HOST_BUFFER_INDICES || attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) {
            context_.violation(fmt::format("detach of host buffer index {}, which is not attached", argument));
            return fail(EINVAL);
        }
        return 0;
    }
    default: return fail(ENOTTY);
    }
}

int KernelNode::icu_mailbox(unsigned long argument) {
    if (argument == 0) {
        return fail(EFAULT);
    }
    vyx_hw::MailboxArgument mailbox{};
    std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
    if (mailbox.sent == 0 || mailbox.received == 0) {
        return fail(EFAULT);
    }
    vyx_hw::MailboxMessage request{};
    std::memcpy(&request, reinterpret_cast<const void*>(mailbox.sent), sizeof request);
    if (request.words[0] != vyx_hw::ICU_RESET_REQUEST) {
        context_.violation(fmt::format("ICU request {:#x} is not one the ICU answers", request.words[0]));
        return fail(EIO);
    }
    if (monitoring_) {
        context_.violation("ICU reset while the driver's monitoring is running");
    }
    reset_device_();
    ++icu_resets_;
    vyx_hw::MailboxMessage reply{};
    reply.words[0] = context_.faults.icu_reply.value_or(vyx_hw::ICU_RESET_REQUEST);
    std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
    return 0;
}

int KernelNode::attach_host_buffer(unsigned long argument) {
    if (argument == 0) {
        return fail(EFAULT);
    }
    vyx_hw::AttachBufferData data{};
    std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
    if (data.index >= vyx_hw::HOST_BUFFER_INDICES || data.size == 0) {
        context_.violation(fmt::format("attach of host buffer index {} with {} bytes", data.index, data.size));
        return fail(EINVAL);
    }
    if (attachments_.contains(data.index)) {
        context_.violation(fmt::format("host buffer index {} attached twice", data.index));
        return fail(EBUSY);
    }
    // The kernel pins the pages: they must all be mapped in this process.
    if (data.address == 0 || !host_range_mapped(data.address, data.size)) {
        context_.violation(fmt::format("host buffer index {} at {:#x} ({} bytes) is not mapped memory", data.index, data.address,
                              data.size));
        return fail(EFAULT);
    }
    attachments_[data.index] = AttachedBuffer{data.address, data.size};
    return 0;
}

bool host_range_mapped(std::uint64_t address, std::uint64_t size) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = address & ~(page - 1);
    if (size > UINT64_MAX - address) {
        return false;
    }
    // msync fails with ENOMEM on a hole, as mincore does, but unlike mincore
    // a service's system call filter allows it (vyx-diag runs under one).
    // MS_ASYNC writes nothing back.
    return ::msync(reinterpret_cast<void*>(first), address + size - first, MS_ASYNC) == 0;
}

}  // namespace device_model
