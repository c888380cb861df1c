// The driver's device opened on a small device model, for the targets that
// drive the driver against the model. Neither can fail for a sound harness,
// so a failure aborts: it is a bug of the target, not a finding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "vyx_device_model.hpp"
#include "vyx_driver.hpp"

struct ModelDevice {
    // Declared first, so that the device closes its node before the model goes.
    std::unique_ptr<device_model::DeviceModel> model;
    vyx_driver::Device device;
};

inline ModelDevice open_model_device(std::uint32_t tile_count) {
    device_model::Options options;
    options.tile_count = tile_count;
    auto model = device_model::DeviceModel::create(options);
    if (!model) {
        fmt::print(stderr, "model: {}\n", model.error().message());
        std::abort();
    }
    auto device = vyx_driver::Device::open("/dev/vyx0", **model);
    if (!device) {
        fmt::print(stderr, "open: {}\n", device.error().message());
        std::abort();
    }
    return ModelDevice{std::move(*model), std::move(*device)};
}
