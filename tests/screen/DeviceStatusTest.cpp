// The device-status sources: the sysfs battery, the IIO accelerometer and the hardware model
// against fake sysfs trees in a temporary directory, and the embedded fixed gravity.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/LinuxDeviceStatus.h"
#include "platform/sim/ManualClock.h"
#include "platform/sim/SimDeviceStatus.h"
#include "screen/VistreloViewController.h"
#include "support/Eventually.h"

namespace vistrelo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_backend::SysfsBattery;
using testsupport::eventually;

class TempTree {
  public:
    TempTree() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/vistrelo-sysfs-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Writes `text` to root/relative, creating directories.
    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // Truncating lets a test change a reading by writing the same file again. The temporary
        // stream is closed at the end of the statement, so a reader finds the whole text once
        // write() returns.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    std::string path() const { return root_.string(); }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  private:
    fs::path root_;
};

// Counts observer calls and lets the test wait for them.
struct Notifications {
    std::mutex m;
    std::condition_variable changed;
    int count = 0;
    void bump() {
        std::lock_guard lock(m);
        ++count;
        changed.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        // count only grows, so a call that came before the wait satisfies it at once; n is a
        // total, not a number of further calls. The limit is real time, whatever a ManualClock
        // says.
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }
};

// Each row pairs a status text with the state and level it must give. "Not charging" is Full at
// 100 but Charging at 80, and a battery without a capacity file gets its level from the energy
// files: 12500000 / 50000000 = 0.25.
TEST(SysfsBattery, ReadingsFromStatusAndCharge) {
    struct Row {
        const char* status;
        const char* capacity;  // null: use energy_now/energy_full
        BatteryState state;
        float level;
    } rows[] = {
        {"Charging", "50", BatteryState::Charging, 0.5f},
        {"Discharging", "20", BatteryState::Unplugged, 0.2f},
        {"Full", "100", BatteryState::Full, 1.0f},
        {"Not charging", "100", BatteryState::Full, 1.0f},
        {"Not charging", "80", BatteryState::Charging, 0.8f},
        {"Unknown", "30", BatteryState::Unknown, 0.3f},
        {"Discharging", nullptr, BatteryState::Unplugged, 0.25f},
    };
    for (const auto& r : rows) {
        // A new tree for each row keeps the capacity file of one row from being read in the row
        // that tests the energy files.
        TempTree tree;
        tree.write("AC/type", "Mains\n");
        tree.write("hidpp_battery_0/type", "Battery\n");  // a mouse: skipped
        tree.write("hidpp_battery_0/scope", "Device\n");
        // No row expects 0.05, so a level taken from this device would fail the check.
        tree.write("hidpp_battery_0/capacity", "5\n");
        tree.write("BAT0/type", "Battery\n");
        tree.write("BAT0/status", std::string(r.status) + "\n");
        if (r.capacity) {
            tree.write("BAT0/capacity", std::string(r.capacity) + "\n");
        } else {
            tree.write("BAT0/energy_now", "12500000\n");
            tree.write("BAT0/energy_full", "50000000\n");
        }
        const auto battery = SysfsBattery::make(std::make_shared<ManualClock>(), tree.path());
        EXPECT_EQ(battery->batteryState(), BatteryState::Unknown);  // monitoring is off
        EXPECT_EQ(battery->batteryLevel(), -1.0f);
        battery->setBatteryMonitoringEnabled(true);
        EXPECT_EQ(battery->batteryState(), r.state) << r.status;
        EXPECT_FLOAT_EQ(battery->batteryLevel(), r.level) << r.status;
    }
}

TEST(SysfsBattery, NoBatteryIsUnknown) {
    TempTree tree;
    tree.write("AC/type", "Mains\n");
    const auto battery = SysfsBattery::make(std::make_shared<ManualClock>(), tree.path());
    battery->setBatteryMonitoringEnabled(true);
    EXPECT_EQ(battery->batteryState(), BatteryState::Unknown);
    EXPECT_EQ(battery->batteryLevel(), -1.0f);
    // A missing directory has to act like one without a battery.
    const auto missing =
        SysfsBattery::make(std::make_shared<ManualClock>(), "/nonexistent/power_supply");
    missing->setBatteryMonitoringEnabled(true);
    EXPECT_EQ(missing->read().state, BatteryState::Unknown);
}

// Polls run on simulated time, which moves only through clock->advance, while notifications arrive
// on the queue. So each round waits in real time for the next poll to be armed, changes a file,
// advances the clock and then waits for the observer.
TEST(SysfsBattery, ChangesAreFoundAtEachPollAndNotifiedOnTheObserversQueue) {
    TempTree tree;
    tree.write("BAT1/type", "Battery\n");
    tree.write("BAT1/status", "Discharging\n");
    tree.write("BAT1/capacity", "60\n");
    const auto clock = std::make_shared<ManualClock>();
    const auto battery = SysfsBattery::make(clock, tree.path());  // polls every 5 s
    const auto queue = makeThreadQueue("test-observers");
    Notifications level, state;
    std::atomic<bool> onQueue{true};
    battery->observeBatteryLevelDidChange(queue, [&] {
        if (!queue->isCurrent()) onQueue = false;
        level.bump();
    });
    battery->observeBatteryStateDidChange(queue, [&] {
        if (!queue->isCurrent()) onQueue = false;
        state.bump();
    });
    battery->setBatteryMonitoringEnabled(true);
    // Waits until the poll that just ran has armed the next one, then checks its time.
    const auto nextPollIn = [&](double seconds) {
        // Advancing before the timer is armed would let the time pass with no poll to run. The
        // tolerance absorbs rounding in sums such as 4.9 + 0.1.
        return eventually([&] { return clock->pendingTimers() == 1; }) &&
               std::abs(clock->nextTimerIn() - seconds) < 1e-9;
    };
    ASSERT_TRUE(nextPollIn(5.0));

    tree.write("BAT1/capacity", "59\n");
    clock->advance(4.9);  // no poll yet: nothing can have been noticed
    EXPECT_EQ(level.count, 0);
    clock->advance(0.1);
    ASSERT_TRUE(level.waitFor(1));
    EXPECT_FLOAT_EQ(battery->batteryLevel(), 0.59f);
    ASSERT_TRUE(nextPollIn(5.0));
    tree.write("BAT1/status", "Charging\n");
    clock->advance(5.0);
    ASSERT_TRUE(state.waitFor(1));
    EXPECT_EQ(battery->batteryState(), BatteryState::Charging);
    ASSERT_TRUE(nextPollIn(5.0));
    // An empty block on the serial queue returns after the callbacks queued before it, so their
    // result is in onQueue by then.
    queue->sync([] {});
    EXPECT_TRUE(onQueue);
    {
        std::lock_guard lock(level.m);
        EXPECT_EQ(level.count, 1);  // the second poll saw no new level
    }
    battery->setBatteryMonitoringEnabled(false);
    // The count is read without waiting, so switching monitoring off has to cancel the timer
    // before it returns.
    EXPECT_EQ(clock->pendingTimers(), 0u);  // monitoring off: no more polls
    // The observers hold references to level, state and onQueue; this lets queued calls finish
    // before those locals are destroyed.
    queue->sync([] {});
}

// The fallback identifier contains the machine name of the host running the test, so the expected
// text is built at run time.
std::string unameMachine() {
    struct utsname names {};
    return uname(&names) == 0 ? names.machine : "";
}

// Each row fills an otherwise empty root with the files it names, and together they fix the order
// of the sources: a devicetree model wins over DMI, a product name over the chassis type, CHASSIS
// over SMBIOS type 3, and a container marker over SMBIOS type 9. With no usable source the result
// falls back to the machine name from uname.
TEST(LinuxHardwareModel, FirmwareModelElseWhatHostnamectlShows) {
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, std::string>> files;
        std::string model;
    };
    // The devicetree strings have an explicit length (23 and 8) to keep their final NUL, which
    // must not appear in the result. SMBIOS type 10 gives a laptop and 3 a desktop, while type 2
    // has to end in the uname fallback.
    const std::vector<Row> rows = {
        {"devicetree before DMI",
         {{"proc/device-tree/model", std::string("Pine64 PinePhone (1.2)\0", 23)},
          {"sys/class/dmi/id/product_name", "ignored\n"}},
         "Pine64 PinePhone (1.2)"},
        {"DMI product name",
         {{"sys/class/dmi/id/product_name", "ThinkPad X13 Gen 2i\n"},
          {"sys/class/dmi/id/chassis_type", "10\n"}},
         "ThinkPad X13 Gen 2i"},
        {"pretty host name and SMBIOS chassis",
         {{"etc/machine-info",
           "# set by hostnamectl\nPRETTY_HOSTNAME=\"Anna's \\\"big\\\" one\"\n"},
          {"sys/class/dmi/id/chassis_type", "10\n"}},
         "Anna's \"big\" one (Linux laptop)"},
        {"SMBIOS chassis alone", {{"sys/class/dmi/id/chassis_type", "3\n"}}, "Linux desktop"},
        {"CHASSIS of machine-info first",
         {{"etc/machine-info", "CHASSIS=tablet\nPRETTY_HOSTNAME='Kitchen screen'\n"},
          {"sys/class/dmi/id/chassis_type", "3\n"}},
         "Kitchen screen (Linux tablet)"},
        {"container",
         {{".dockerenv", ""}, {"sys/class/dmi/id/chassis_type", "9\n"}},
         "Linux container"},
        {"systemd container", {{"run/systemd/container", "podman\n"}}, "Linux container"},
        {"hypervisor flag",
         {{"proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme sse2 hypervisor lahf_lm\n"}},
         "Linux virtual machine"},
        {"ACPI profile", {{"sys/firmware/acpi/pm_profile", "2\n"}}, "Linux laptop"},
        {"devicetree chassis",
         {{"proc/device-tree/chassis-type", std::string("handset\0", 8)}},
         "Linux handset"},
        {"unknown SMBIOS chassis",
         {{"sys/class/dmi/id/chassis_type", "2\n"}},
         "Linux computer (" + unameMachine() + ")"},
        {"nothing at all", {}, "Linux computer (" + unameMachine() + ")"},
    };
    for (const auto& row : rows) {
        TempTree tree;
        for (const auto& [file, text] : row.files) tree.write(file, text);
        const std::string identifier =
            linux_backend::LinuxHardwareModel(tree.path()).machineIdentifier();
        EXPECT_EQ(identifier, row.model) << row.what;
        // Advertised as it is: no row of the model table turns it into "Simulator".
        EXPECT_EQ(screen::VistreloViewController::modelNameForIdentifier(identifier), row.model)
            << row.what;
    }
}

TEST(IioAccelerometer, ReadingsInTheScreensConvention) {
    TempTree tree;
    tree.write("iio:device0/name", "als\n");  // a light sensor: not an accelerometer
    tree.write("iio:device0/in_illuminance_raw", "10\n");
    // Upright in portrait: the sensor reports +1 g on y (the reaction to gravity).
    tree.write("iio:device1/in_accel_x_raw", "0\n");
    tree.write("iio:device1/in_accel_y_raw", "1000\n");
    tree.write("iio:device1/in_accel_z_raw", "-50\n");
    // Raw counts times scale give m/s²: 1000 * 0.00980665 = 9.80665, which is 1 g. The expected
    // values have the opposite sign, so y becomes -1 and the raw z of -50 becomes +0.05.
    tree.write("iio:device1/in_accel_scale", "0.00980665\n");
    const auto found = linux_backend::findIioAccelerometer(tree.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tree.path("iio:device1"));
    std::string error;
    auto sample = linux_backend::readIioAccelerometer(*found, error);
    ASSERT_TRUE(sample) << error;
    EXPECT_NEAR(sample->acceleration.x, 0.0, 1e-9);
    EXPECT_NEAR(sample->acceleration.y, -1.0, 1e-9);
    EXPECT_NEAR(sample->acceleration.z, 0.05, 1e-9);

    // A sensor mounted a quarter turn off: the mount matrix brings it to the device's axes.
    tree.write("iio:device1/in_accel_x_raw", "1000\n");
    tree.write("iio:device1/in_accel_y_raw", "0\n");
    // The matrix swaps x and y: the raw x of 1000 lands on y and again gives -1, and the raw y of
    // 0 lands on x.
    tree.write("iio:device1/in_accel_mount_matrix", "0, 1, 0; 1, 0, 0; 0, 0, 1\n");
    sample = linux_backend::readIioAccelerometer(*found, error);
    ASSERT_TRUE(sample) << error;
    EXPECT_NEAR(sample->acceleration.x, 0.0, 1e-9);
    EXPECT_NEAR(sample->acceleration.y, -1.0, 1e-9);

    // Per-axis scale and offset.
    tree.write("iio:device1/in_accel_mount_matrix", "1, 0, 0; 0, 1, 0; 0, 0, 1\n");
    tree.write("iio:device1/in_accel_x_raw", "-90\n");
    tree.write("iio:device1/in_accel_x_offset", "-10\n");
    // The offset is added before scaling: (-90 - 10) * 0.0980665 = -9.80665, which is +1 after the
    // sign change. The shared in_accel_scale still exists and would give 0.1, so the axis's own
    // scale has to win.
    tree.write("iio:device1/in_accel_x_scale", "0.0980665\n");
    sample = linux_backend::readIioAccelerometer(*found, error);
    ASSERT_TRUE(sample) << error;
    EXPECT_NEAR(sample->acceleration.x, 1.0, 1e-9);

    // One missing axis must make the reading fail with the file's name in the error, and the
    // search must no longer accept the device.
    fs::remove(tree.path("iio:device1/in_accel_y_raw"));
    EXPECT_FALSE(linux_backend::readIioAccelerometer(*found, error));
    EXPECT_NE(error.find("in_accel_y_raw"), std::string::npos);
    EXPECT_FALSE(linux_backend::findIioAccelerometer(tree.path()));
}

// What a motion manager handed to its handler; touched on the delivery queue only.
struct MotionRecord {
    int samples = 0;
    int errors = 0;
    Acceleration last;
    bool onQueue = true;
};

// Drives a polling motion manager through a ManualClock: each step checks that the next
// update is armed one interval ahead, moves the clock there and lets the queue run the update.
class PolledMotion {
  public:
    PolledMotion(std::shared_ptr<ManualClock> clock, std::shared_ptr<SerialQueue> queue)
        : _clock(std::move(clock)), _queue(std::move(queue)) {}

    // The handler captures this, so updates have to stop before the object is destroyed; both
    // tests end by stopping or destroying the manager.
    MotionManager::AccelerometerHandler handler() {
        return [this](const AccelerometerData& data, const std::optional<std::string>& error) {
            if (!_queue->isCurrent()) _record.onQueue = false;
            if (error) {
                ++_record.errors;
            } else {
                ++_record.samples;
                _record.last = data.acceleration;
            }
        };
    }
    bool step(double interval) {
        // The timer for the next update may not be armed yet when the last step returns, hence the
        // wait. A missing timer or a wrong distance returns false and leaves the clock where it
        // is.
        if (!eventually([&] { return _clock->pendingTimers() == 1; })) return false;
        if (std::abs(_clock->nextTimerIn() - interval) > 1e-9) return false;
        _clock->advance(interval);
        // Waits for the update that advance released, so its handler call is recorded when step
        // returns.
        _queue->sync([] {});
        return true;
    }
    MotionRecord record() {
        MotionRecord copy;
        // Copying on the queue keeps the read from racing with a handler call without needing a
        // lock; sync blocks, so the reference to the local copy stays valid.
        _queue->sync([&] { copy = _record; });
        return copy;
    }

  private:
    std::shared_ptr<ManualClock> _clock;
    std::shared_ptr<SerialQueue> _queue;
    MotionRecord _record;  // touched on _queue
};

TEST(IioAccelerometer, MotionManagerDeliversSamplesAndErrorsOnItsQueue) {
    TempTree tree;
    tree.write("iio:device0/in_accel_x_raw", "-1000\n");
    tree.write("iio:device0/in_accel_y_raw", "0\n");
    tree.write("iio:device0/in_accel_z_raw", "0\n");
    tree.write("iio:device0/in_accel_scale", "0.00980665\n");
    const auto clock = std::make_shared<ManualClock>();
    auto manager = linux_backend::makeIioMotionManagerFactory(tree.path("iio:device0"), clock)();
    const auto queue = makeThreadQueue("test-motion");
    PolledMotion delivered(clock, queue);
    constexpr double kInterval = 0.2;  // the default
    manager->startAccelerometerUpdates(queue, delivered.handler());
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(delivered.step(kInterval));
        EXPECT_EQ(delivered.record().samples, i);
    }
    EXPECT_NEAR(delivered.record().last.x, 1.0, 1e-9);

    // The sensor goes away: one error, then quiet intervals; back: samples again.
    fs::remove(tree.path("iio:device0/in_accel_x_raw"));
    // Twenty failing intervals are 4 simulated seconds. The timer has to stay armed through them,
    // since step checks it each time, while the handler hears of the failure once.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(delivered.step(kInterval));
    EXPECT_EQ(delivered.record().errors, 1);
    EXPECT_EQ(delivered.record().samples, 2);
    tree.write("iio:device0/in_accel_x_raw", "1000\n");
    // Recovery needs no restart: the first interval after the file is back delivers a sample.
    ASSERT_TRUE(delivered.step(kInterval));
    EXPECT_EQ(delivered.record().samples, 3);
    EXPECT_NEAR(delivered.record().last.x, -1.0, 1e-9);

    manager->stopAccelerometerUpdates();
    EXPECT_EQ(clock->pendingTimers(), 0u);
    // A timer left behind would come due within these ten intervals, and record() goes through the
    // queue, so a delivery already queued there would be counted.
    clock->advance(10 * kInterval);
    EXPECT_EQ(delivered.record().samples, 3);  // nothing after the stop
    EXPECT_TRUE(delivered.record().onQueue);
}

// The gravity object is shared with the manager, so a new orientation must show at the next update
// without a restart. The 0.5 s interval is set before the start and checked by each step.
TEST(FixedGravity, ManagersReportTheSetOrientationAtTheSetInterval) {
    auto gravity = std::make_shared<sim::FixedGravity>();
    const auto clock = std::make_shared<ManualClock>();
    auto manager = sim::makeFixedGravityMotionManagerFactory(gravity, clock)();
    const auto queue = makeThreadQueue("test-motion");
    PolledMotion motion(clock, queue);
    manager->setAccelerometerUpdateInterval(0.5);
    manager->startAccelerometerUpdates(queue, motion.handler());
    ASSERT_TRUE(motion.step(0.5));
    EXPECT_EQ(motion.record().last.x, -1.0);  // landscape 3
    gravity->setOrientation(1);
    ASSERT_TRUE(motion.step(0.5));
    EXPECT_EQ(motion.record().last.y, -1.0);
    EXPECT_EQ(motion.record().last.x, 0.0);
    EXPECT_EQ(motion.record().samples, 2);
    // The timer has to be gone before motion goes out of scope, because the handler points to it.
    manager.reset();  // stops the updates
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace vistrelo::platform
