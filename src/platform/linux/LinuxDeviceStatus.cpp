/*
 * Reads sensor, battery and model data from small kernel text files, where a file that is missing
 * or unreadable becomes an empty optional. Accelerometer samples are computed afresh on each call,
 * and a factory wraps that call for a polling motion manager. The battery part reads on demand and
 * also runs a timer that renews itself, compares each reading with the last one and posts changes
 * to the observers' queues; its mutex guards the monitoring state but is not held during file
 * reads. The model part tries firmware names first, then builds a description.
 */
#include "platform/linux/LinuxDeviceStatus.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vistrelo::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs file, without trailing white space and NULs; none when it
// cannot be read. Reads at most 4 KiB.
std::optional<std::string> readAttribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    // A file shorter than the buffer sets eofbit and failbit in read(), which is normal here, so
    // only badbit counts as an error.
    if (in.bad()) return std::nullopt;
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.resize(newline);
    while (!text.empty() &&
           (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())))) {
        text.pop_back();
    }
    return text;
}

// Parses the leading number and ignores text after it, so "57 %" gives 57. Empty text, text that
// does not begin with a number, a value outside double's range, "inf" and "nan" all give none.
std::optional<double> readNumber(const fs::path& path) {
    const auto text = readAttribute(path);
    if (!text || text->empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (errno != 0 || end == text->c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// "x1, y1, z1; x2, y2, z2; x3, y3, z3" (IIO mount matrix).
std::optional<std::array<double, 9>> readMountMatrix(const fs::path& path) {
    const auto text = readAttribute(path);
    if (!text) return std::nullopt;
    std::array<double, 9> m{};
    const char* p = text->c_str();
    // Separators are skipped wherever they stand, so the text is simply nine numbers in row order:
    // "0, 1, 0; -1, 0, 0; 0, 0, 1" sets m[1] = 1, m[3] = -1 and m[8] = 1. If numbers run out,
    // strtod consumes nothing and the whole matrix is dropped.
    for (size_t i = 0; i < m.size(); ++i) {
        while (*p == ' ' || *p == ',' || *p == ';') ++p;
        char* end = nullptr;
        m[i] = std::strtod(p, &end);
        if (end == p || !std::isfinite(m[i])) return std::nullopt;
        p = end;
    }
    return m;
}

}  // namespace

// --- Accelerometer -------------------------------------------------------------------------

std::optional<std::string> findIioAccelerometer(const std::string& root) {
    std::error_code ec;
    std::vector<fs::path> candidates;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const fs::path dir = entry.path();
        if (fs::exists(dir / "in_accel_x_raw", ec) && fs::exists(dir / "in_accel_y_raw", ec) &&
            fs::exists(dir / "in_accel_z_raw", ec)) {
            candidates.push_back(dir);
        }
    }
    if (candidates.empty()) return std::nullopt;
    // Directory order is unspecified, so sorting makes the choice repeatable. The comparison is by
    // text: iio:device10 comes before iio:device2.
    std::sort(candidates.begin(), candidates.end());
    return candidates.front().string();
}

std::optional<AccelerometerData> readIioAccelerometer(const std::string& deviceDir,
                                                      std::string& error) {
    const fs::path dir(deviceDir);
    const std::array<const char*, 3> axes = {"x", "y", "z"};
    std::array<double, 3> sensor{};
    const auto sharedScale = readNumber(dir / "in_accel_scale");
    const auto sharedOffset = readNumber(dir / "in_accel_offset");
    for (size_t i = 0; i < axes.size(); ++i) {
        const std::string axis = axes[i];
        const auto raw = readNumber(dir / ("in_accel_" + axis + "_raw"));
        if (!raw) {
            error = "Accelerometer: cannot read " + (dir / ("in_accel_" + axis + "_raw")).string();
            return std::nullopt;
        }
        const auto scale = readNumber(dir / ("in_accel_" + axis + "_scale"));
        const auto offset = readNumber(dir / ("in_accel_" + axis + "_offset"));
        // An axis's own file takes precedence over the shared one, and with neither the raw value
        // passes unchanged. The offset is in raw units, so it is added before scaling: raw 990,
        // offset 10 and scale 0.00980665 give 9.80665 m/s^2.
        const double s = scale ? *scale : (sharedScale ? *sharedScale : 1.0);
        const double o = offset ? *offset : (sharedOffset ? *sharedOffset : 0.0);
        sensor[i] = (*raw + o) * s;
    }
    std::array<double, 3> device = sensor;
    auto matrix = readMountMatrix(dir / "in_accel_mount_matrix");
    if (!matrix) matrix = readMountMatrix(dir / "mount_matrix");
    if (matrix) {
        const auto& m = *matrix;
        for (size_t r = 0; r < 3; ++r) {
            // Row r gives device axis r. With the rows (0, 1, 0), (-1, 0, 0), (0, 0, 1), device x
            // is sensor y and device y is minus sensor x.
            device[r] = m[r * 3] * sensor[0] + m[r * 3 + 1] * sensor[1] + m[r * 3 + 2] * sensor[2];
        }
    }
    AccelerometerData data;
    data.acceleration.x = -device[0] / kStandardGravity;
    data.acceleration.y = -device[1] / kStandardGravity;
    data.acceleration.z = -device[2] / kStandardGravity;
    return data;
}

MotionManagerFactory makeIioMotionManagerFactory(std::string deviceDir,
                                                 std::shared_ptr<Clock> clock) {
    // Each manager made here gets its own flag, so one manager's failure does not silence the
    // report of another.
    return [deviceDir, clock]() {
        // A failure that lasts (the sensor went away, or its buffer is claimed) is reported
        // once, not five times a second; the first good sample after it clears it.
        auto failing = std::make_shared<std::atomic<bool>>(false);
        return makePollingMotionManager(
            [deviceDir, failing](std::string& error) {
                auto sample = readIioAccelerometer(deviceDir, error);
                // exchange() returns the previous value: the first failure finds false and keeps
                // its error text, later ones find true and clear it. The sample stays empty either
                // way.
                if (sample) {
                    failing->store(false);
                } else if (failing->exchange(true)) {
                    error.clear();
                }
                return sample;
            },
            clock);
    };
}

// --- Battery -------------------------------------------------------------------------------

std::shared_ptr<SysfsBattery> SysfsBattery::make(std::shared_ptr<Clock> clock, std::string root,
                                                 double pollSeconds) {
    // The constructor is private, so make_shared cannot call it. Ownership by shared_ptr is what
    // gives weak_from_this() in scheduleLocked() an object to refer to; without it the timer's
    // task would do nothing.
    return std::shared_ptr<SysfsBattery>(
        new SysfsBattery(std::move(clock), std::move(root), pollSeconds));
}

SysfsBattery::SysfsBattery(std::shared_ptr<Clock> clock, std::string root, double pollSeconds)
    : clock_(std::move(clock)),
      root_(std::move(root)),
      pollSeconds_(pollSeconds > 0.0 ? pollSeconds : 5.0),
      pollQueue_(makeThreadQueue("org.vistrelo.camera.battery")) {}

SysfsBattery::~SysfsBattery() {
    std::lock_guard lock(mutex_);
    if (pending_) pending_->cancel();
}

// Returns the first supply that passes the filters; further batteries are not combined with it. It
// uses only the constant root_, so it needs no lock.
SysfsBattery::Reading SysfsBattery::read() const {
    std::error_code ec;
    std::vector<fs::path> supplies;
    for (const auto& entry : fs::directory_iterator(root_, ec)) supplies.push_back(entry.path());
    std::sort(supplies.begin(), supplies.end());
    for (const auto& dir : supplies) {
        // A missing attribute has a fixed meaning: no type is not a battery, no scope is not a
        // peripheral, no "present" file counts as present.
        if (readAttribute(dir / "type").value_or("") != "Battery") continue;
        if (readAttribute(dir / "scope").value_or("") == "Device") continue;  // a mouse, a pen
        if (readAttribute(dir / "present").value_or("1") == "0") continue;
        Reading reading;
        std::optional<double> fraction;
        // The first readable source wins, even a capacity of 0. Without capacity, energy_now
        // 30000000 and energy_full 40000000 give 0.75; a full value of zero is passed over to
        // avoid dividing by it. With no source the level stays -1.0.
        if (const auto capacity = readNumber(dir / "capacity")) {
            fraction = *capacity / 100.0;
        } else if (const auto now = readNumber(dir / "energy_now"),
                   full = readNumber(dir / "energy_full");
                   now && full && *full > 0.0) {
            fraction = *now / *full;
        } else if (const auto cnow = readNumber(dir / "charge_now"),
                   cfull = readNumber(dir / "charge_full");
                   cnow && cfull && *cfull > 0.0) {
            fraction = *cnow / *cfull;
        }
        if (fraction) reading.level = static_cast<float>(std::clamp(*fraction, 0.0, 1.0));
        const std::string status = readAttribute(dir / "status").value_or("");
        if (status == "Charging") {
            reading.state = BatteryState::Charging;
        } else if (status == "Discharging") {
            reading.state = BatteryState::Unplugged;
        } else if (status == "Full") {
            reading.state = BatteryState::Full;
        } else if (status == "Not charging") {
            // Plugged in and holding its charge.
            reading.state = reading.level >= 1.0f ? BatteryState::Full : BatteryState::Charging;
        }
        return reading;
    }
    return {};
}

void SysfsBattery::setBatteryMonitoringEnabled(bool enabled) {
    // Read before locking, so slow file access does not hold up other callers. The result becomes
    // the baseline for poll(), so observers hear of later changes, not of this first reading.
    const Reading now = enabled ? read() : Reading{};
    std::lock_guard lock(mutex_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    last_ = now;
    if (pending_) pending_->cancel();
    pending_.reset();
    if (enabled_) scheduleLocked();
}

// Reads the files on each call instead of returning last_, so the answer can be newer than what
// observers have been told.
BatteryState SysfsBattery::batteryState() {
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) return BatteryState::Unknown;
    }
    return read().state;
}

float SysfsBattery::batteryLevel() {
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) return -1.0f;
    }
    return read().level;
}

// The queue must not be null, since poll() posts to it directly. Observers may be registered
// before monitoring is turned on.
void SysfsBattery::observeBatteryLevelDidChange(std::shared_ptr<SerialQueue> queue,
                                                Observer observer) {
    std::lock_guard lock(mutex_);
    levelObservers_.push_back({std::move(queue), std::move(observer)});
}

void SysfsBattery::observeBatteryStateDidChange(std::shared_ptr<SerialQueue> queue,
                                                Observer observer) {
    std::lock_guard lock(mutex_);
    stateObservers_.push_back({std::move(queue), std::move(observer)});
}

// The caller holds mutex_, because pending_ is written here. The task runs once and poll() arms
// the next one. It holds a weak pointer, so a waiting poll does not keep the battery object alive.
void SysfsBattery::scheduleLocked() {
    std::weak_ptr<SysfsBattery> weak = weak_from_this();
    pending_ = clock_->runAfter(pollSeconds_, pollQueue_, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

// Runs on pollQueue_.
void SysfsBattery::poll() {
    const Reading now = read();
    std::vector<Registration> notify;
    std::lock_guard lock(mutex_);
    // Monitoring may have been turned off while the files were read; the reading is then dropped
    // and no new task is armed.
    if (!enabled_) return;
    // Level and state are compared separately: a drop from 57 to 56 percent under an unchanged
    // status reaches the level observers only.
    if (now.level != last_.level) {
        notify.insert(notify.end(), levelObservers_.begin(), levelObservers_.end());
    }
    if (now.state != last_.state) {
        notify.insert(notify.end(), stateObservers_.begin(), stateObservers_.end());
    }
    last_ = now;
    // Observers are posted to their queues rather than called here, because mutex_ is held and
    // batteryLevel() or batteryState() would lock it again.
    for (const auto& r : notify) r.queue->async(r.observer);
    scheduleLocked();
}

// --- Hardware model ------------------------------------------------------------------------

namespace {

// The value of `key` in an os-release style file (KEY=value, the value bare or in single or
// double quotes with backslash escapes); empty when it is not there.
std::string envFileValue(const fs::path& path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The length test comes first so that line[key.size()] exists. The '=' must follow the key
        // at once: CHASSIS does not match "CHASSIS_X=1".
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=') {
            continue;
        }
        const std::string raw = line.substr(key.size() + 1);
        std::string value;
        char quote = 0;
        // Quote marks are removed and white space outside them is dropped: "Den PC" in quotes
        // gives Den PC, without quotes DenPC. A backslash is an ordinary character within single
        // quotes, and the other kind of quote mark is kept inside a quoted part.
        for (size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                value += raw[++i];
            } else if (quote != 0 || !std::isspace(static_cast<unsigned char>(c))) {
                value += c;
            }
        }
        return value;
    }
    return {};
}

// What kind of machine this is, in hostnamectl's words ("laptop", "vm", ...); empty when
// nothing tells. The same sources in the same order as systemd-hostnamed: the administrator's
// CHASSIS, a container or virtual machine, the SMBIOS chassis type, the ACPI power profile, the
// devicetree's chassis type.
std::string chassisOf(const fs::path& root) {
    std::string chassis = envFileValue(root / "etc/machine-info", "CHASSIS");
    if (!chassis.empty()) return chassis;
    std::error_code ec;
    // Containers are tested before virtual machines because a container running on a virtual
    // machine sees the same processor flags and would otherwise be called a vm.
    const auto container = readAttribute(root / "run/systemd/container");
    if ((container && !container->empty()) || fs::exists(root / ".dockerenv", ec) ||
        fs::exists(root / "run/.containerenv", ec)) {
        return "container";
    }
    const auto hypervisor = readAttribute(root / "sys/hypervisor/type");
    if (hypervisor && !hypervisor->empty()) return "vm";
    {
        std::ifstream cpuinfo(root / "proc/cpuinfo");
        std::string line;
        while (std::getline(cpuinfo, line)) {
            // The added space lets the word match at the end of the line too, while the spaces
            // around it keep out longer flag names.
            if (line.rfind("flags", 0) == 0 &&
                (line + " ").find(" hypervisor ") != std::string::npos) {
                return "vm";
            }
        }
    }
    // A type that is not listed, such as 1, does not end the search but leads on to the ACPI
    // profile.
    if (const auto smbios = readNumber(root / "sys/class/dmi/id/chassis_type")) {
        // SMBIOS 3.x, table 17 (system enclosure or chassis types).
        switch (int(*smbios)) {
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 13:
            case 15:
            case 16:
            case 35:
            case 36:
                return "desktop";
            case 8:
            case 9:
            case 10:
            case 14:
                return "laptop";
            case 11:
                return "handset";
            case 17:
            case 23:
            case 28:
            case 29:
                return "server";
            case 30:
            case 32:
                return "tablet";
            case 31:
                return "convertible";
            case 34:
                return "embedded";
            default:
                break;
        }
    }
    if (const auto profile = readNumber(root / "sys/firmware/acpi/pm_profile")) {
        // ACPI FADT Preferred_PM_Profile.
        switch (int(*profile)) {
            case 1:
            case 3:
            case 6:
                return "desktop";
            case 2:
                return "laptop";
            case 4:
            case 5:
            case 7:
                return "server";
            case 8:
                return "tablet";
            default:
                break;
        }
    }
    const auto tree = readAttribute(root / "proc/device-tree/chassis-type");
    if (tree && !tree->empty()) return *tree;
    return {};
}

std::string chassisWords(const std::string& chassis) {
    if (chassis == "vm") return "virtual machine";
    return chassis;
}

}  // namespace

std::string LinuxHardwareModel::machineIdentifier() {
    const fs::path root(root_);
    // These paths have no leading slash, because joining an absolute path with operator/ would
    // discard root and read the real system. The first non-empty text wins.
    for (const char* file : {"proc/device-tree/model", "sys/firmware/devicetree/base/model",
                             "sys/class/dmi/id/product_name"}) {
        const auto text = readAttribute(root / file);
        if (text && !text->empty()) return *text;
    }
    // No firmware model: describe the machine as hostnamectl does, by its kind and the name its
    // owner gave it, so a PC, a virtual machine or a container never passes for a phone
    // simulator through the bare architecture name.
    const std::string chassis = chassisOf(root);
    const std::string kind =
        "Linux " + (chassis.empty() ? std::string("computer") : chassisWords(chassis));
    const std::string pretty = envFileValue(root / "etc/machine-info", "PRETTY_HOSTNAME");
    if (!pretty.empty()) return pretty + " (" + kind + ")";
    // The architecture is added only to the vague "Linux computer"; if uname() fails too, those
    // words stand alone, so the result is never empty.
    if (!chassis.empty()) return kind;
    struct utsname names {};
    if (uname(&names) == 0 && names.machine[0] != '\0') {
        return kind + " (" + names.machine + ")";
    }
    return kind;
}

}  // namespace vistrelo::platform::linux_backend
