#pragma once

// Device status from the Linux kernel's interfaces: the accelerometer through IIO
// (/sys/bus/iio/devices), the battery from /sys/class/power_supply (polled for changes) and the
// hardware model from the devicetree or DMI. Each takes its root directory so tests can point
// it at a fake sysfs tree.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Battery.h"
#include "platform/Clock.h"
#include "platform/DeviceModel.h"
#include "platform/MotionSource.h"

namespace vistrelo::platform::linux_backend {

inline constexpr double kStandardGravity = 9.80665;  // m/s^2

// The first IIO device under `root` (sorted by name) with in_accel_{x,y,z}_raw; none when the
// machine has no accelerometer.
std::optional<std::string> findIioAccelerometer(const std::string& root = "/sys/bus/iio/devices");

// One reading of the IIO accelerometer in `deviceDir`, in the screen's convention (units of g,
// an axis pointing straight up reads -1): (raw + offset) * scale in m/s^2, turned into the
// device's axes by the mount matrix where the driver gives one, negated (IIO reports the
// reaction to gravity) and divided by standard gravity. None with `error` set when a file is
// missing or unreadable.
std::optional<AccelerometerData> readIioAccelerometer(const std::string& deviceDir,
                                                      std::string& error);

// Motion managers that poll the IIO accelerometer in `deviceDir` every update interval of
// `clock`. A lasting read failure is reported once as an error until a reading succeeds again.
MotionManagerFactory makeIioMotionManagerFactory(std::string deviceDir,
                                                 std::shared_ptr<Clock> clock);

// The first power supply of type "Battery" (not of a peripheral) under `root`; state from its
// "status" (Charging 2, Discharging 1, Full 3, Not charging 3 when at 100 % else 2, anything
// else 0) and level from "capacity" (else energy_now/energy_full, else charge_now/charge_full).
// Changes are found by polling every `pollSeconds` of `clock` while monitoring is on.
// Thread safety: any thread; observers run on their queues.
class SysfsBattery final : public BatteryMonitor,
                           public std::enable_shared_from_this<SysfsBattery> {
  public:
    static std::shared_ptr<SysfsBattery> make(std::shared_ptr<Clock> clock,
                                              std::string root = "/sys/class/power_supply",
                                              double pollSeconds = 5.0);
    ~SysfsBattery() override;

    void setBatteryMonitoringEnabled(bool enabled) override;
    BatteryState batteryState() override;
    float batteryLevel() override;
    void observeBatteryLevelDidChange(std::shared_ptr<SerialQueue> queue,
                                      Observer observer) override;
    void observeBatteryStateDidChange(std::shared_ptr<SerialQueue> queue,
                                      Observer observer) override;

    struct Reading {
        BatteryState state = BatteryState::Unknown;
        float level = -1.0f;
    };
    // Reads the battery now (Unknown and -1.0 when there is none).
    Reading read() const;

  private:
    SysfsBattery(std::shared_ptr<Clock> clock, std::string root, double pollSeconds);
    void poll();
    void scheduleLocked();

    struct Registration {
        std::shared_ptr<SerialQueue> queue;
        Observer observer;
    };
    const std::shared_ptr<Clock> clock_;
    const std::string root_;
    const double pollSeconds_;
    std::shared_ptr<SerialQueue> pollQueue_;
    std::mutex mutex_;
    bool enabled_ = false;                      // guarded by mutex_
    Reading last_;                              // guarded by mutex_
    std::shared_ptr<DelayedTask> pending_;      // guarded by mutex_
    std::vector<Registration> levelObservers_;  // guarded by mutex_
    std::vector<Registration> stateObservers_;  // guarded by mutex_
};

// The hardware model: the devicetree model, else the DMI product name, else what hostnamectl
// shows of the machine: its chassis (from /etc/machine-info CHASSIS, container or hypervisor
// detection, the SMBIOS chassis type, the ACPI power profile or the devicetree) and its pretty
// host name, as "Anna's desk (Linux desktop)", "Linux virtual machine" or, with nothing known,
// "Linux computer (x86_64)". Never a bare architecture name. Files are read below `root` ("/"
// on a real system).
class LinuxHardwareModel final : public HardwareModel {
  public:
    explicit LinuxHardwareModel(std::string root = "/") : root_(std::move(root)) {}
    std::string machineIdentifier() override;

  private:
    const std::string root_;
};

}  // namespace vistrelo::platform::linux_backend
