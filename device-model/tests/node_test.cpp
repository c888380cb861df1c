// The node seam as the kernel driver answers it: open, the mapped window, the
// ten requests with their argument records, the ICU reset and the clock.
#include <cerrno>

#include <fmt/format.h>

#include "harness.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_device_model/tile_faults.hpp"
#include "vyx_driver/node.hpp"

namespace device_model::testing {
namespace {

using namespace vyx_driver;

// Only "/dev/vyx0" opens, and only with O_RDWR; extra flags such as O_CLOEXEC are accepted. A
// second open fails with EBUSY while the first is held, and closing any descriptor but the one
// returned fails with EBADF.
TEST(Node, OpenAnswersOnlyItsPathReadWriteAndOnce) {
    auto model = DeviceModel::create(test_options()).value();
    EXPECT_EQ(model->open("/dev/vyx1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(model->open("/dev/vyx0", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    const int fd = model->open("/dev/vyx0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(model->open("/dev/vyx0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(model->close(fd + 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(model->close(fd), 0);
}

TEST(Node, TheWindowIsMappedWholeSharedAndWritable) {
    auto model = DeviceModel::create(test_options()).value();
    const int fd = model->open("/dev/vyx0", O_RDWR);
    // The mapping must cover exactly CONFIG_WINDOW_SIZE (EINVAL otherwise), be MAP_SHARED, and be
    // writable (EACCES for read-only). The errno of the private attempt is not checked.
    EXPECT_EQ(model->map(0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(model->map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0), MAP_FAILED);
    EXPECT_EQ(model->map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    void* window = model->map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(window, MAP_FAILED);
    auto* words = static_cast<volatile std::uint32_t*>(window);
    // Window accesses go through the model's store32 and load32 rather than a plain dereference,
    // so the model sees each one; this one writes the word at byte offset 0x7FFFC.
    model->store32(words + 0x7FFFC / 4, 0xDEADBEEF);
    EXPECT_EQ(model->load32(words + 0x7FFFC / 4), 0xDEADBEEFu);
    EXPECT_EQ(model->unmap(window, vyx_hw::CONFIG_WINDOW_SIZE), 0);
    EXPECT_TRUE(model->violations().empty());
    // An access after the unmap reaches nothing and is recorded.
    EXPECT_EQ(model->load32(words), 0xFFFFFFFFu);
    EXPECT_EQ(model->violations().size(), 1u);
}

TEST(Node, UnknownRequestsFailWithEnotty) {
    Host host;
    // Both request numbers are unknown to the model, so each fails with ENOTTY rather than EINVAL.
    EXPECT_EQ(host.ioctl(0xC008ED99, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(host.ioctl(0x5401, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(Node, RequestsNeedTheNodeAttachedFirst) {
    auto model = DeviceModel::create(test_options()).value();
    const int fd = model->open("/dev/vyx0", O_RDWR);
    // Until IOCTL_ATTACH_VYX succeeds, other requests such as IOCTL_SET_VYX_ID fail with EINVAL.
    EXPECT_EQ(model->ioctl(fd, vyx_hw::IOCTL_SET_VYX_ID, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(model->ioctl(fd, vyx_hw::IOCTL_ATTACH_VYX, 0), 0);
    EXPECT_EQ(model->ioctl(fd, vyx_hw::IOCTL_SET_VYX_ID, 0), 0);
}

TEST(Node, InitializationRequestsSucceedWithTheirArguments) {
    Host host;
    std::uint32_t secondary_id = 0;
    // Host has already opened and attached the node. Each of these succeeds, and none of them
    // records a violation.
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ACCUMULATE_ERRORS, 0), 0);
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_NOTIFY_RESET, 0), 0);
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_SET_SECONDARY_VYX_ID, &secondary_id), 0);
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_STOP_MONITORING, 0), 0);
    // STOP_MONITORING and START_MONITORING switch the flag that monitoring() reports.
    EXPECT_FALSE(host.model->monitoring());
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_START_MONITORING, 0), 0);
    EXPECT_TRUE(host.model->monitoring());
    EXPECT_TRUE(host.model->violations().empty());
}

TEST(Node, IcuResetRepliesAndResetsTheDevice) {
    Host host;
    // CCSR is set to all ones and tile 3 is started, so the reset has state to undo.
    host.write(vyx_hw::CCSR, 0xFFFFFFFF);
    host.model->start_tile(3, 0x4C010);
    const vyx_hw::MailboxMessage reply = host.reset();
    // Only the upper half of the reply's first word is fixed; the lower half is left unchecked.
    EXPECT_EQ(reply.words[0] & 0xFFFF0000, 0x40780000u);
    // After the reset CCSR holds just CCSR_EXCHANGE_ROUTING, and tile 3's context is inactive both
    // in the model and in its debug register.
    EXPECT_EQ(host.read(vyx_hw::CCSR), vyx_hw::CCSR_EXCHANGE_ROUTING);
    EXPECT_EQ(host.model->context(3, 0).state, CONTEXT_INACTIVE);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(3, vyx_hw::TILE_DEBUG_CONTEXT_STATES)), 0u);
    EXPECT_EQ(host.model->icu_resets(), 1u);
    EXPECT_TRUE(host.model->violations().empty());
}

TEST(Node, IcuResetWhileMonitoringIsRecorded) {
    Host host;
    // The request goes straight through IOCTL_ICU_MAILBOX while Host still has monitoring on. The
    // argument carries the addresses of the request and reply as 64-bit integers.
    vyx_hw::MailboxMessage request{{0x4078020E, 0, 0, 0, 0}};
    vyx_hw::MailboxMessage reply{};
    vyx_hw::MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request), reinterpret_cast<std::uint64_t>(&reply)};
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ICU_MAILBOX, &argument), 0);
    EXPECT_TRUE(host.violated("monitoring"));
}

TEST(Node, HostBuffersAttachOnlyAsMappedMemory) {
    Host host;
    HostBuffer buffer(8192);
    // The first field is the slot that attached_buffer later queries, the second the size, and the
    // third the host address.
    vyx_hw::AttachBufferData data{0, 8192, reinterpret_cast<std::uint64_t>(buffer.data())};
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &data), 0);
    // Attaching the same slot again fails with EBUSY and leaves the first attachment in place.
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &data), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_TRUE(host.model->attached_buffer(0).has_value());
    EXPECT_EQ(host.model->attached_buffer(0)->size, 8192u);
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_DETACH_HOST_BUFFER, 0), 0);
    EXPECT_FALSE(host.model->attached_buffer(0).has_value());

    // A page is mapped and then unmapped, which gives an address known to be unmapped; attaching
    // it fails with EFAULT, and a zero size fails with EINVAL.
    void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::munmap(hole, 4096);
    vyx_hw::AttachBufferData unmapped{1, 4096, reinterpret_cast<std::uint64_t>(hole)};
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &unmapped), -1);
    EXPECT_EQ(errno, EFAULT);
    vyx_hw::AttachBufferData empty{1, 0, reinterpret_cast<std::uint64_t>(buffer.data())};
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &empty), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Node, ClosingDetachesEveryBuffer) {
    Host host;
    HostBuffer buffer(4096);
    vyx_hw::AttachBufferData data{2, 4096, reinterpret_cast<std::uint64_t>(buffer.data())};
    ASSERT_EQ(host.ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &data), 0);
    // Closing the descriptor detaches slot 2 without a DETACH request.
    EXPECT_EQ(host.model->close(host.fd), 0);
    EXPECT_FALSE(host.model->attached_buffer(2).has_value());
}

TEST(Node, AnonymousMappingsAreTheProcessesOwn) {
    auto model = DeviceModel::create(test_options()).value();
    // An anonymous mapping with fd -1 is ordinary process memory, so writing its last byte works
    // and it unmaps normally.
    void* p = model->map(65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<std::uint8_t*>(p)[65535] = 1;
    EXPECT_EQ(model->unmap(p, 65536), 0);
}

TEST(Node, DeviceTimeAdvancesBySleepsAndAccessesOnly) {
    Options options = test_options();
    options.instructions_per_access = 128;  // 2 us at 64 M instructions per second
    Host host(options);
    const auto start = host.model->now();
    const auto device_start = host.model->device_time();
    host.model->sleep_for(std::chrono::seconds(10));
    // With the device clock a sleep advances now() by exactly its length, without waiting.
    EXPECT_EQ(host.model->now() - start, std::chrono::seconds(10));
    host.read(vyx_hw::CCSR);
    // The one register read costs 128 instructions, which adds 2 us to both now() and
    // device_time().
    EXPECT_EQ(host.model->now() - start, std::chrono::seconds(10) + std::chrono::microseconds(2));
    EXPECT_EQ(host.model->device_time() - device_start, std::chrono::seconds(10) + std::chrono::microseconds(2));
    // A sleep shorter than one instruction still lets one pass.
    host.model->sleep_for(std::chrono::nanoseconds(1));
    // At 64 M instructions per second one instruction takes 15.625 ns. Here it counts as 15 ns, so
    // the total reads 2000 + 15 = 2015 ns past the 10 s.
    EXPECT_EQ(host.model->now() - start, std::chrono::seconds(10) + std::chrono::nanoseconds(2015));
}

// A sleep is device time the running tiles work through, at the nominal
// rate; a stopped tile does nothing with it.
TEST(Node, ASleepRunsTheTilesForTheTimeItHolds) {
    Host host(test_options());
    // Tile 1's only instruction branches back to its own address, so it runs indefinitely, while
    // tile 2's only instruction traps.
    const std::vector<std::uint32_t> loop{word(tile_isa::encode_brz(0, 0x4C010))};
    const std::vector<std::uint32_t> stop{word(tile_isa::encode_trap(2))};
    ASSERT_TRUE(host.model->write_tile_memory(1, 0x4C010, words_to_bytes(loop)));
    ASSERT_TRUE(host.model->write_tile_memory(2, 0x4C010, words_to_bytes(stop)));
    host.model->start_tile(1, 0x4C010);
    host.model->start_tile(2, 0x4C010);
    const std::uint64_t before = host.model->context(1, 0).cycles;
    host.model->sleep_for(std::chrono::milliseconds(3));
    // 3 ms at 64,000 cycles per millisecond gives 192,000 cycles, and tile 1 is still running
    // afterwards.
    EXPECT_EQ(host.model->context(1, 0).cycles - before, 3u * 64'000u);
    EXPECT_EQ(host.model->context(1, 0).state, CONTEXT_RUNNING);
    // The trapping tile spent one cycle and then stopped, so the rest of the sleep left it
    // unchanged.
    EXPECT_EQ(host.model->context(2, 0).cycles, 1u);
    EXPECT_EQ(host.model->context(2, 0).state, CONTEXT_STOPPED);
}

// The wall clock of old: real sleeps, during which the device stands still.
TEST(Node, TheWallClockSleepsForRealAndTheDeviceWaits) {
    Options options = test_options();
    options.clock = ModelClock::Wall;
    Host host(options);
    const auto start = std::chrono::steady_clock::now();
    const auto device_start = host.model->device_time();
    host.model->sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // With the wall clock, now() follows steady_clock across the real sleep, while device_time()
    // does not move.
    EXPECT_GE(host.model->now(), start + std::chrono::milliseconds(20));
    EXPECT_EQ(host.model->device_time(), device_start);
}

TEST(Node, TileCountIsChecked) {
    // The tile count must lie in 1..1472. 0 and 1473 are rejected, and the error message names the
    // rejected value.
    Options options;
    options.tile_count = 0;
    EXPECT_FALSE(DeviceModel::create(options).has_value());
    options.tile_count = 1473;
    EXPECT_EQ(DeviceModel::create(options).error().message(), "device model tile count 1473 is outside 1..1472");
    options.tile_count = 1472;
    EXPECT_TRUE(DeviceModel::create(options).has_value());
}

// Builds an environment whose device is "sim". A null devices or faults argument leaves that field
// at its default.
Environment sim_environment(const char* devices = nullptr, const char* faults = nullptr) {
    Environment environment;
    environment.device = "sim";
    if (devices != nullptr) {
        environment.devices = devices;
    }
    if (faults != nullptr) {
        environment.faults = faults;
    }
    return environment;
}

TEST(Selection, OnlyAnExplicitSimSelectsTheModel) {
    // A default environment yields the real node passed in, with no model.
    auto real = select_node(Environment{}, vyx_driver::linux_node());
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(&real->node(), &vyx_driver::linux_node());
    EXPECT_EQ(real->model(), nullptr);

    Options options;
    options.tile_count = 64;
    auto sim = select_node(sim_environment(), vyx_driver::linux_node(), options);
    ASSERT_TRUE(sim.has_value());
    ASSERT_NE(sim->model(), nullptr);
    // With "sim" the selected node is the model itself, built from the options given.
    EXPECT_EQ(&sim->node(), sim->model());
    EXPECT_EQ(sim->model()->options().tile_count, 64u);

    // Only the exact lowercase "sim" selects the model. Any other value, even an empty one, is an
    // error that quotes the value as fmt's {:?} formats it.
    for (const char* value : {"", "SIM", "/dev/vyx0"}) {
        Environment environment;
        environment.device = value;
        auto other = select_node(environment, vyx_driver::linux_node());
        ASSERT_FALSE(other.has_value()) << value;
        EXPECT_NE(other.error().message().find(fmt::format("{:?}", value)), std::string::npos);
    }
}

TEST(Selection, ModelledDeviceCountsAndTheirErrors) {
    EXPECT_EQ(modelled_device_count(sim_environment()).value(), 1u);
    EXPECT_EQ(modelled_device_count(sim_environment("8")).value(), 8u);
    EXPECT_EQ(modelled_device_count(sim_environment("64")).value(), 64u);
    Environment hardware;
    hardware.devices = "8";
    // Without "sim" the device count setting is ignored, and the count is 1.
    EXPECT_EQ(modelled_device_count(hardware).value(), 1u);
    // These are rejected: empty, zero, above 64, trailing characters, a sign, and leading space.
    for (const char* value : {"", "0", "65", "2x", "-1", " 3"}) {
        auto count = modelled_device_count(sim_environment(value));
        ASSERT_FALSE(count.has_value()) << value;
        EXPECT_EQ(count.error().message(),
                  fmt::format("invalid VYX_SIM_DEVICES value {:?}: expected a device count from 1 to 64", value));
    }
}

TEST(Selection, ThreadsAndClockFromTheEnvironment) {
    Environment environment = sim_environment();
    environment.threads = "3";
    environment.clock = "wall";
    auto options = environment.model_options();
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->threads, 3u);
    EXPECT_EQ(options->clock, ModelClock::Wall);
    // Without a clock setting the device clock is used.
    EXPECT_EQ(sim_environment().model_options()->clock, ModelClock::Device);
    const struct {
        const char* threads;
        const char* clock;
        const char* message;
    } bad[] = {
        {"0", nullptr, "invalid VYX_SIM_THREADS value \"0\": expected a thread count from 1 to 256"},
        {"257", nullptr, "invalid VYX_SIM_THREADS value \"257\": expected a thread count from 1 to 256"},
        {nullptr, "Wall", "invalid VYX_SIM_CLOCK value \"Wall\": expected \"device\" or \"wall\""},
    };
    for (const auto& c : bad) {
        Environment e = sim_environment();
        e.threads = c.threads ? std::optional<std::string>(c.threads) : std::nullopt;
        e.clock = c.clock ? std::optional<std::string>(c.clock) : std::nullopt;
        EXPECT_EQ(select_node(e, vyx_driver::linux_node()).error().message(), c.message);
    }
}

TEST(Selection, EachModelledDeviceIsAModelOfItsOwnWithItsOwnFaults) {
    // Faults are separated by ';'. The "vyx1:" entry applies to device 1 only, while the
    // unprefixed tdi-busy applies to every device.
    const Environment environment = sim_environment("3", "vyx1:tile=5:never-stops;tdi-busy");
    std::vector<NodeSelection> devices;
    for (const char* path : {"/dev/vyx0", "/dev/vyx1", "/dev/vyx2", "/dev/vyx3", "/dev/vyx01"}) {
        auto selection = select_device(path, environment, vyx_driver::linux_node());
        ASSERT_TRUE(selection.has_value()) << path << ": " << selection.error().message();
        ASSERT_NE(selection->model(), nullptr) << path;
        // A device answers its own node only; the model answers no node beyond its count.
        for (const char* other : {"/dev/vyx0", "/dev/vyx1", "/dev/vyx2", "/dev/vyx3", "/dev/vyx01"}) {
            const int fd = selection->node().open(other, O_RDWR);
            // Each path yields a model, but it opens only its own path, and only for the first
            // three paths. "/dev/vyx3" lies beyond the count of 3, and "/dev/vyx01" is not a valid
            // index.
            EXPECT_EQ(fd >= 0, std::string_view(path) == other && devices.size() < 3) << path << " opening " << other;
            if (fd >= 0) {
                selection->node().close(fd);
            }
        }
        devices.push_back(std::move(*selection));
    }
    EXPECT_NE(devices[0].model(), devices[1].model());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(devices[i].model()->faults().tdi_busy_forever) << i;
        // The context {5, 0} (tile 5, context 0) cannot be stopped only on device 1.
        EXPECT_EQ(devices[i].model()->faults().unstoppable_contexts.contains({5, 0}), i == 1) << i;
    }

    // A single-device program sees device 0 of the same environment.
    auto single = select_node(environment, vyx_driver::linux_node());
    ASSERT_TRUE(single.has_value());
    // select_node gives device 0, which lacks vyx1's fault but carries the unprefixed one.
    EXPECT_TRUE(single->model()->faults().unstoppable_contexts.empty());
    EXPECT_TRUE(single->model()->faults().tdi_busy_forever);
}

// One rule names a device in a node path and in a fault prefix: the model
// answers /dev/vyxK exactly when "vyxK:" is a prefix for the same device.
TEST(Selection, NodePathsAndFaultPrefixesNameDevicesAlike) {
    const struct {
        const char* k;
        std::optional<std::uint32_t> device;
    } cases[] = {{"0", 0}, {"2", 2}, {"01", std::nullopt}, {"00", std::nullopt}, {"0x1", std::nullopt},
                 {"+1", std::nullopt}, {" 1", std::nullopt}, {"", std::nullopt}, {"1a", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(parse_device_index(c.k), c.device);
        Faults faults;
        // The "vyxK:" prefix is accepted, and its fault applied, exactly when K parses; 1472 tiles
        // and 3 devices bound the check.
        const bool prefix = apply_fault_list(fmt::format("vyx{}:tdi-busy", c.k), 1472, faults, c.device.value_or(0), 3)
                                .has_value();
        EXPECT_EQ(prefix, c.device.has_value());
        EXPECT_EQ(faults.tdi_busy_forever, c.device.has_value());

        const Environment environment = sim_environment("3", "");
        const std::string path = fmt::format("/dev/vyx{}", c.k);
        // Selection succeeds for every path here, but the node opens only when the same index rule
        // accepts K.
        auto selection = select_device(path, environment, vyx_driver::linux_node());
        ASSERT_TRUE(selection.has_value()) << selection.error().message();
        const int fd = selection->node().open(path.c_str(), O_RDWR);
        EXPECT_EQ(fd >= 0, c.device.has_value());
        if (fd >= 0) {
            selection->node().close(fd);
        }
    }
}

TEST(Selection, AMalformedDeviceCountOrFaultFailsEverySelection) {
    {
        const Environment environment = sim_environment("many", "");
        EXPECT_EQ(select_node(environment, vyx_driver::linux_node()).error().message(),
                  "invalid VYX_SIM_DEVICES value \"many\": expected a device count from 1 to 64");
        // A malformed device count fails select_device as well as select_node.
        EXPECT_FALSE(select_device("/dev/vyx0", environment, vyx_driver::linux_node()).has_value());
    }
    const Environment environment = sim_environment("2", "vyx2:tdi-busy");
    const std::string message =
        "invalid VYX_SIM_FAULTS entry \"vyx2:tdi-busy\": device vyx2 is not modelled: the model has 2 devices (VYX_SIM_DEVICES)";
    // The fault list is checked against the device count for the whole environment. Naming vyx2
    // when only two devices exist fails even the selection of /dev/vyx1, with the same message.
    EXPECT_EQ(select_node(environment, vyx_driver::linux_node()).error().message(), message);
    EXPECT_EQ(select_device("/dev/vyx1", environment, vyx_driver::linux_node()).error().message(), message);
}

TEST(Selection, TheSeedReachesEveryDeviceAndEachDrawsAsItself) {
    Environment environment = sim_environment("2", "tile=5:never-stops@0.5");
    // "0x2a/7" gives seed 42 in hexadecimal and first load 7, and each device receives both.
    environment.seed = "0x2a/7";
    for (std::uint32_t device : {0u, 1u}) {
        auto selection = select_device(device_node_path(device), environment, vyx_driver::linux_node());
        ASSERT_TRUE(selection.has_value()) << selection.error().message();
        const Faults& faults = selection->model()->faults();
        EXPECT_EQ(faults.seed, 42u);
        EXPECT_EQ(faults.first_load, 7u);
        ASSERT_EQ(faults.chance_faults.size(), 1u);
        // The unprefixed chance fault ("@0.5") is recorded once per device with that device's own
        // index.
        EXPECT_EQ(faults.chance_faults[0].device, device);
    }
    // A signed seed is rejected.
    environment.seed = "-1";
    EXPECT_EQ(select_node(environment, vyx_driver::linux_node()).error().message(),
              "invalid VYX_SIM_SEED value \"-1\": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal)");
}

// Every knob of the node layer makes its operation fail with the chosen errno.
TEST(Faults, NodeOperationsFailWithTheChosenErrno) {
    Host host;
    // ioctl_errno is keyed by request. The failed mailbox request returns EIO and performs no ICU
    // reset.
    host.model->faults().ioctl_errno[vyx_hw::IOCTL_ICU_MAILBOX] = EIO;
    vyx_hw::MailboxMessage request{{0x4078020E, 0, 0, 0, 0}};
    vyx_hw::MailboxMessage reply{};
    vyx_hw::MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request), reinterpret_cast<std::uint64_t>(&reply)};
    EXPECT_EQ(host.ioctl(vyx_hw::IOCTL_ICU_MAILBOX, &argument), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(host.model->icu_resets(), 0u);

    // host_buffer_errno also makes anonymous mappings fail, here with ENOMEM.
    host.model->faults().host_buffer_errno = ENOMEM;
    EXPECT_EQ(host.model->map(4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);

    auto model = DeviceModel::create(test_options()).value();
    model->faults().open_errno = EACCES;
    EXPECT_EQ(model->open("/dev/vyx0", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    // open_errno is cleared so the open succeeds and map_errno alone decides the window map, which
    // fails with ENODEV.
    model->faults().open_errno = 0;
    model->faults().map_errno = ENODEV;
    const int fd = model->open("/dev/vyx0", O_RDWR);
    EXPECT_EQ(model->map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
}

TEST(Faults, BadIcuReplyIsReturnedAsIs) {
    Host host;
    // The configured reply word is returned unchanged in place of the model's own reply.
    host.model->faults().icu_reply = 0x40790000;
    EXPECT_EQ(host.reset().words[0], 0x40790000u);
}

}  // namespace
}  // namespace device_model::testing
