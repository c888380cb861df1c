// A scripted device node for register-level tests and benchmarks: it records
// every system call and register access, answers loads from the stored window,
// a per-register script or a hook, fails chosen requests with a chosen errno,
// and keeps a virtual clock that sleeps advance (and every reading of it
// advances a little, so busy polls reach their deadline without real waiting).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <fmt/format.h>

#include "vyx_driver/node.hpp"

namespace vyx_driver::testing {

class FakeNode final : public NodeInterface {
public:
    static constexpr int FD = 7;

    struct Access {
        bool store;
        std::uint32_t offset;
        std::uint32_t value;
        friend bool operator==(const Access&, const Access&) = default;
    };

    // --- Behaviour
    int open_errno = 0;
    int map_window_errno = 0;
    int map_anonymous_errno = 0;
    // Whether `advise` is answered at all; a node that takes no advice
    // refuses it like a kernel that does not know it.
    bool takes_advice = false;
    // Advice on a non-empty range that fails, with the errno it fails with.
    std::map<int, int> advise_errno;
    std::map<unsigned long, int> ioctl_errno;  // request -> errno it fails with
    vyx_hw::MailboxMessage mailbox_reply{{0x40780001, 0, 0, 0, 0}};
    // Values loads return for a register, in order; the last one repeats.
    std::map<std::uint32_t, std::deque<std::uint32_t>> load_script;
    // Called after every store, with the window already updated.
    std::function<void(std::uint32_t offset, std::uint32_t value)> on_store;
    // Answers a load with no script; default: the stored word.
    std::function<std::uint32_t(std::uint32_t offset, std::uint32_t stored)> on_load;
    std::chrono::nanoseconds tick{std::chrono::microseconds(1)};
    bool record = true;
    // Also lists every register store among `calls`, to check how stores and
    // system calls interleave.
    bool stores_in_calls = false;

    // --- Observations
    std::vector<std::string> calls;
    std::vector<Access> accesses;
    std::vector<vyx_hw::MailboxMessage> mailbox_requests;
    std::vector<vyx_hw::AttachBufferData> attached;
    std::vector<std::uint32_t> secondary_ids;
    std::size_t sleeps = 0;
    Clock::time_point clock{};

    FakeNode() : window_(vyx_hw::CONFIG_WINDOW_SIZE / 4, 0) {}

    std::uint32_t& reg(std::uint32_t offset) { return window_[offset / 4]; }

    std::vector<Access> stores() const {
        std::vector<Access> out;
        for (const Access& access : accesses) {
            if (access.store) {
                out.push_back(access);
            }
        }
        return out;
    }

    std::size_t count_calls(const std::string& prefix) const {
        std::size_t count = 0;
        for (const std::string& call : calls) {
            count += call.starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    int open(const char* path, int flags) override {
        calls.push_back(fmt::format("open {} 0x{:x}", path, flags));
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        return FD;
    }

    int close(int fd) override {
        calls.push_back(fmt::format("close {}", fd));
        return 0;
    }

    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        if ((flags & MAP_ANONYMOUS) != 0) {
            calls.push_back(fmt::format("map anonymous {} prot 0x{:x} flags 0x{:x}", length, prot, flags));
            if (map_anonymous_errno != 0) {
                errno = map_anonymous_errno;
                return MAP_FAILED;
            }
            // Populating is left out: the tests need the memory, not its pinning.
            return ::mmap(nullptr, length, prot, flags & ~MAP_POPULATE, fd, offset);
        }
        calls.push_back(
            fmt::format("map window {} prot 0x{:x} flags 0x{:x} fd {} offset {}", length, prot, flags, fd, offset));
        if (map_window_errno != 0) {
            errno = map_window_errno;
            return MAP_FAILED;
        }
        return window_.data();
    }

    int unmap(void* address, std::size_t length) override {
        if (address == window_.data()) {
            calls.push_back(fmt::format("unmap window {}", length));
            return 0;
        }
        calls.push_back(fmt::format("unmap anonymous {}", length));
        return ::munmap(address, length);
    }

    int advise(void* address, std::size_t length, int advice) override {
        if (!takes_advice) {
            return NodeInterface::advise(address, length, advice);
        }
        calls.push_back(fmt::format("advise {} {}", length, advice));
        if (auto failing = advise_errno.find(advice); failing != advise_errno.end() && length != 0) {
            errno = failing->second;
            return -1;
        }
        return ::madvise(address, length, advice);
    }

    int ioctl(int fd, unsigned long request, unsigned long argument) override {
        if (request == vyx_hw::IOCTL_DETACH_HOST_BUFFER) {
            calls.push_back(fmt::format("ioctl 0x{:x} fd {} {}", request, fd, argument));
        } else {
            calls.push_back(fmt::format("ioctl 0x{:x} fd {}", request, fd));
        }
        if (auto failing = ioctl_errno.find(request); failing != ioctl_errno.end()) {
            errno = failing->second;
            return -1;
        }
        if (request == vyx_hw::IOCTL_ICU_MAILBOX) {
            vyx_hw::MailboxArgument mailbox_argument;
            std::memcpy(&mailbox_argument, reinterpret_cast<const void*>(argument), sizeof mailbox_argument);
            vyx_hw::MailboxMessage request_message;
            std::memcpy(&request_message, reinterpret_cast<const void*>(mailbox_argument.sent), sizeof request_message);
            mailbox_requests.push_back(request_message);
            std::memcpy(reinterpret_cast<void*>(mailbox_argument.received), &mailbox_reply, sizeof mailbox_reply);
        } else if (request == vyx_hw::IOCTL_ATTACH_HOST_BUFFER) {
            vyx_hw::AttachBufferData data;
            std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
            attached.push_back(data);
        } else if (request == vyx_hw::IOCTL_SET_SECONDARY_VYX_ID) {
            std::uint32_t id;
            std::memcpy(&id, reinterpret_cast<const void*>(argument), sizeof id);
            secondary_ids.push_back(id);
        }
        return 0;
    }

    std::uint32_t load32(const volatile std::uint32_t* address) override {
        const std::uint32_t offset = offset_of(address);
        std::uint32_t value;
        if (auto script = load_script.find(offset); script != load_script.end() && !script->second.empty()) {
            value = script->second.front();
            if (script->second.size() > 1) {
                script->second.pop_front();
            }
        } else if (on_load) {
            value = on_load(offset, window_[offset / 4]);
        } else {
            value = window_[offset / 4];
        }
        if (record) {
            accesses.push_back({false, offset, value});
        }
        return value;
    }

    void store32(volatile std::uint32_t* address, std::uint32_t value) override {
        const std::uint32_t offset = offset_of(address);
        window_[offset / 4] = value;
        if (record) {
            accesses.push_back({true, offset, value});
        }
        if (stores_in_calls) {
            calls.push_back(fmt::format("store 0x{:x} 0x{:x}", offset, value));
        }
        if (on_store) {
            on_store(offset, value);
        }
    }

    Clock::time_point now() override {
        clock += tick;
        return clock;
    }

    void sleep_for(std::chrono::nanoseconds duration) override {
        ++sleeps;
        clock += duration;
    }

private:
    std::uint32_t offset_of(const volatile std::uint32_t* address) const {
        return static_cast<std::uint32_t>((address - window_.data()) * 4);
    }

    std::vector<std::uint32_t> window_;
};

}  // namespace vyx_driver::testing
