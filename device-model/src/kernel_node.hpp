// The node and request layer: what the kernel driver keeps for its one open
// node (attachment, monitoring, window mappings, host buffer attachments)
// across device resets, and its answers to open, map and the ten requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>

#include "context.hpp"
#include "register_file.hpp"

namespace device_model {

class KernelNode {
public:
    // `reset_device` returns the device to power-on (the ICU reset request).
    KernelNode(ModelContext& context, RegisterFile& registers, std::function<void()> reset_device);

    int open(const char* path, int flags);
    int close(int fd);
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset);
    int unmap(void* address, std::size_t length);
    int ioctl(int fd, unsigned long request, unsigned long argument);

    // The register offset of a window address, or nothing (recorded) when the
    // access is not an aligned word of a mapped window.
    std::optional<std::uint32_t> window_offset(const volatile std::uint32_t* address);

    const std::map<std::uint32_t, AttachedBuffer>& attachments() const { return attachments_; }
    bool is_open() const { return open_; }
    std::size_t window_mappings() const { return window_mappings_; }
    bool monitoring() const { return monitoring_; }
    std::uint32_t icu_resets() const { return icu_resets_; }

private:
    int answer(unsigned long request, unsigned long argument);
    int icu_mailbox(unsigned long argument);
    int attach_host_buffer(unsigned long argument);

    ModelContext& context_;
    RegisterFile& registers_;
    std::function<void()> reset_device_;
    bool open_ = false;
    bool attached_ = false;
    bool monitoring_ = true;
    std::size_t window_mappings_ = 0;
    std::map<std::uint32_t, AttachedBuffer> attachments_;
    std::uint32_t icu_resets_ = 0;
};

}  // namespace device_model
