// A Device opened on a FakeNode, with the open's calls already cleared.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "fake_node.hpp"
#include "vyx_driver.hpp"

namespace vyx_driver::testing {

class FakeDeviceTest : public ::testing::Test {
public:
    void SetUp() override {
        auto opened = Device::open("/dev/vyx0", node);
        ASSERT_TRUE(opened.has_value());
        device.emplace(std::move(*opened));
        node.calls.clear();
        node.accesses.clear();
    }

    FakeNode node;
    std::optional<Device> device;
};

}  // namespace vyx_driver::testing
