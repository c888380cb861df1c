// What the parts of the native module share: the error types and how an
// error is raised, long calls off the caller's thread, the devices, and
// JSON as Python values.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_device_model/worker_pool.hpp"
#include "vyx_driver.hpp"
#include "vyx_probe/probe.hpp"
#include "vyx_support/error.hpp"

namespace py = pybind11;

namespace vyx_python {

// ---- Errors ------------------------------------------------------------------------

// vyx.Error and its kinds, made once when the module is imported.
struct ErrorTypes {
    py::object error;
    py::object device_error;
    py::object report_error;
    py::object debug_error;
};
inline ErrorTypes& error_types() {
    static ErrorTypes* types = new ErrorTypes;  // outlives the interpreter's teardown of the module
    return *types;
}

// Raises `type` for `error`: str() is the message with its causes as the
// command-line tools print them, `message` the error's own text and
// `causes` the chain below it, outermost first.
[[noreturn]] inline void raise(const py::object& type, const vyx_support::Error& error) {
    std::string text = vyx_support::format_report(error);
    if (text.starts_with("Error: ")) {
        text.erase(0, 7);
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    py::list causes;
    for (const vyx_support::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        causes.append(cause->message());
    }
    py::object exception = type(text);
    exception.attr("message") = error.message();
    exception.attr("causes") = causes;
    PyErr_SetObject(type.ptr(), exception.ptr());
    throw py::error_already_set();
}

// ---- Long calls --------------------------------------------------------------------

// Runs `work` on a thread of its own with the GIL released, and returns its
// result. The device's driver blocks signals on the thread that opens it,
// which must not be the caller's: Python's main thread keeps its signal mask,
// and looks for Ctrl-C meanwhile. On Ctrl-C `interrupt` is called (once) and
// the work is still waited for; then KeyboardInterrupt is raised.
template <typename Work>
auto run_released(Work&& work, const std::function<void()>& interrupt = {}) {
    bool interrupted = false;
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    {
        py::gil_scoped_release unlocked;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                PyErr_Clear();
                if (!interrupted && interrupt) {
                    interrupt();
                }
                interrupted = true;
            }
        }
    }
    auto result = done.get();
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    return result;
}

// ---- Devices -----------------------------------------------------------------------

// A device to run on: the real node at a path, or the device model with the
// settings its environment variables would give the command-line tools.
struct Device {
    device_model::Environment environment;
    std::string path = vyx_probe::device_path;
    // The modelled devices' shared threads, made on first use.
    std::shared_ptr<device_model::WorkerPool> workers;

    bool model() const { return environment.device.has_value(); }

    // The node paths of its devices: one for hardware, every modelled one.
    std::vector<std::string> paths() const {
        if (!model()) {
            return {path};
        }
        const std::uint32_t count = device_model::modelled_device_count(environment).value_or(1);
        std::vector<std::string> paths;
        for (std::uint32_t i = 0; i < count; ++i) {
            paths.push_back(device_model::device_node_path(i));
        }
        return paths;
    }

    std::shared_ptr<device_model::WorkerPool> pool() {
        if (model() && workers == nullptr) {
            const auto options = environment.model_options();
            const std::uint32_t threads = options && options->threads != 0
                                              ? options->threads
                                              : std::max(1u, std::thread::hardware_concurrency());
            workers = std::make_shared<device_model::WorkerPool>(threads);
        }
        return workers;
    }

    std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string> open(const std::string& node_path) {
        device_model::Options base;
        base.workers = pool();
        auto selection = device_model::select_device(node_path, environment, vyx_driver::linux_node(), base);
        if (!selection) {
            return std::unexpected(selection.error().message());
        }
        auto owner = std::make_shared<device_model::NodeSelection>(std::move(*selection));
        return std::shared_ptr<vyx_driver::NodeInterface>(owner, &owner->node());
    }
};

inline std::shared_ptr<Device> open_device(std::optional<std::string> path) {
    auto device = std::make_shared<Device>();
    if (path) {
        device->path = *path;
    }
    return device;
}

inline std::shared_ptr<Device> model_device(std::optional<std::string> faults, std::optional<std::string> seed,
                                     std::optional<std::uint32_t> threads, std::uint32_t devices,
                                     std::optional<std::string> clock) {
    auto device = std::make_shared<Device>();
    device->environment.device = "sim";
    device->environment.faults = std::move(faults);
    device->environment.seed = std::move(seed);
    if (threads) {
        device->environment.threads = std::to_string(*threads);
    }
    device->environment.devices = std::to_string(devices);
    device->environment.clock = std::move(clock);
    // Every setting checked now, so that a bad one is the caller's ValueError.
    if (auto options = device->environment.model_options(); !options) {
        throw py::value_error(options.error().message());
    }
    if (auto count = device_model::modelled_device_count(device->environment); !count) {
        throw py::value_error(count.error().message());
    }
    if (auto probe = device_model::select_device(device_model::device_node_path(0), device->environment,
                                                 vyx_driver::linux_node(), {});
        !probe) {
        throw py::value_error(probe.error().message());
    }
    return device;
}

// ---- JSON ---------------------------------------------------------------------------

// JSON as Python values: objects have attributes (types.SimpleNamespace).
inline py::object to_python(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        py::dict members;
        for (const auto& [key, member] : value.items()) {
            members[py::str(key)] = to_python(member);
        }
        return py::module_::import("types").attr("SimpleNamespace")(**members);
    }
    case nlohmann::json::value_t::array: {
        py::list items;
        for (const auto& item : value) {
            items.append(to_python(item));
        }
        return items;
    }
    case nlohmann::json::value_t::string:
        return py::str(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
        return py::int_(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
        return py::int_(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
        return py::float_(value.get<double>());
    default:
        return py::none();
    }
}

void add_debug(py::module_& module);

}  // namespace vyx_python
