// Arbitrary bytes from a receiver on the link: the header and body reads, the passcode check
// and the command dispatcher of the main screen's controller, with headless views and the
// capture singleton on the synthetic cameras (frames are not encoded, stills are empty).
//
// Input: byte 0 picks the set-up (bit 0: a TV passcode "pw" is stored; bit 1: a second
// connection replaces the first half-way through the bytes; bit 2: the capture stops when a
// receiver goes, else it keeps running as with --rtsp); the rest is what the receiver sends. The
// driver plays the socket facility: it answers each read the controller asks for with exactly the
// bytes asked for, labelled as asked, until the bytes run out (the connection then closes in the
// middle of a frame) or the controller closes the connection.
//
// Checked beyond memory errors and undefined behaviour:
//  - every write is one whole frame: u32 little-endian length = size - 4, a type from 1 to 31;
//  - at most one read is outstanding per connection;
//  - the camera is asked to focus only at points on the picture (0 to 1);
//  - with a passcode stored, nothing but Passcode requests is written to a connection before
//    it sent the right passcode, and ConnectionAccepted only after it did.
//
// Run with -detect_leaks=0 (fuzz/link_dispatch/flags, read by scripts/fuzz): libFuzzer's
// per-input leak check races the capture threads and can report the frame buffers of a
// thread that is just starting; real leaks are still reported by the check at exit, which
// runs after the service and the capture have stopped.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CameraServer.h"
#include "link/LinkProtocol.h"
#include "platform/IdleTimer.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/headless/HeadlessScreen.h"
#include "platform/sim/MemoryStores.h"
#include "platform/sim/SimDeviceStatus.h"
#include "platform/sim/SyntheticCaptureSystem.h"
#include "privatemode/PasswordStore.h"
#include "screen/VistreloViewController.h"

namespace {

using namespace vistrelo;
using link::LinkMessageType;

constexpr uint8_t kPasscodeType = static_cast<uint8_t>(LinkMessageType::Passcode);
constexpr uint8_t kAcceptedType = static_cast<uint8_t>(LinkMessageType::ConnectionAccepted);
const std::string kPasscode = "pw";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "link_dispatch: %s\n", what);
    std::abort();
}

// One connection as the socket facility would run it, without a socket.
class FakeConnection final : public platform::TcpConnection {
  public:
    explicit FakeConnection(bool passcodeStored) : passcodeStored_(passcodeStored) {}

    void disconnect() override {
        std::lock_guard lock(m_);
        closed_ = true;
        pending_.reset();
    }
    bool isConnected() const override {
        std::lock_guard lock(m_);
        return !closed_;
    }
    void readData(size_t length, long tag) override {
        std::lock_guard lock(m_);
        if (closed_) return;
        if (pending_) fail("a second read while one is outstanding");
        pending_ = Read{length, tag};
    }
    void write(std::vector<uint8_t> bytes, long /*tag*/) override {
        if (bytes.size() < 5) fail("a write shorter than a frame");
        if (link::getU32(bytes.data()) != bytes.size() - 4) fail("a frame length that lies");
        const uint8_t type = bytes[4];
        if (type < 1 || type > 31) fail("a frame of an unknown type");
        std::lock_guard lock(m_);
        if (closed_) return;  // discarded, as the real connection discards queued writes
        if (passcodeStored_ && !accepted_) {
            if (type == kAcceptedType) {
                if (!rightPasscodeSent_) fail("accepted without the passcode");
                accepted_ = true;
            } else if (type != kPasscodeType) {
                fail("a frame other than a passcode request before acceptance");
            }
        }
        written_ += bytes.size();
    }
    size_t queuedBytes() const override { return 0; }
    std::string peerAddress() const override { return "127.0.0.1"; }
    uint16_t localPort() const override { return 5000; }

    struct Read {
        size_t length;
        long tag;
    };
    std::optional<Read> takeRead() {
        std::lock_guard lock(m_);
        auto read = pending_;
        pending_.reset();
        return closed_ ? std::nullopt : read;
    }
    void noteRightPasscode() {
        std::lock_guard lock(m_);
        rightPasscodeSent_ = true;
    }

  private:
    const bool passcodeStored_;
    mutable std::mutex m_;
    bool closed_ = false;
    std::optional<Read> pending_;
    bool rightPasscodeSent_ = false;
    bool accepted_ = false;
    size_t written_ = 0;
};

class FakeListener final : public platform::TcpListener {
  public:
    void disconnect() override { listening_ = false; }
    bool isConnected() const override { return listening_; }
    std::string acceptOnPort(uint16_t) override {
        listening_ = true;
        return "";
    }
    uint16_t localPort() const override { return 5000; }

  private:
    std::atomic<bool> listening_{false};
};

class FakeSockets final : public platform::SocketFacility {
  public:
    std::shared_ptr<platform::TcpListener> makeListener(
        std::weak_ptr<platform::SocketDelegate>, std::shared_ptr<platform::SerialQueue>) override {
        return std::make_shared<FakeListener>();
    }
    std::shared_ptr<platform::TcpConnection> connectTo(const std::string&, uint16_t,
                                                       std::weak_ptr<platform::SocketDelegate>,
                                                       std::shared_ptr<platform::SerialQueue>,
                                                       std::string& error) override {
        error = "no network here";
        return nullptr;
    }
};

// The capture singleton as the link and the screen see it. Like the program with --rtsp, the
// capture may keep running when a receiver goes (bit 2 of the set-up byte clear): starting and
// stopping the synthetic cameras for every input would leave little time for the bytes.
class CaptureCamera final : public capture::CameraControls {
  public:
    explicit CaptureCamera(capture::CameraServer& inner) : inner_(&inner) {}
    std::atomic<bool> stopOnShutdown{false};

    void startup() override { inner_->startup(); }
    void shutdown() override {
        if (stopOnShutdown) inner_->shutdown();
    }
    void setHasPreviousSession(bool value) override { inner_->setHasPreviousSession(value); }
    bool hasTorch() override { return inner_->hasTorch(); }
    bool isFontCamera() override { return inner_->isFontCamera(); }
    bool isRealMirroring() override { return inner_->isRealMirroring(); }
    void focusCameraAtPoint(double x, double y) override {
        // Normalised points only: the camera draws and maps what it is given.
        if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) fail("a focus point off the picture");
        inner_->focusCameraAtPoint(x, y);
    }
    void requestKeyFrame() override { inner_->requestKeyFrame(); }
    void setBitrateLimit(int32_t bitsPerSecond) override { inner_->setBitrateLimit(bitsPerSecond); }
    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> controller) override {
        inner_->setVistreloViewController(std::move(controller));
    }
    bool swapCamera() override { return inner_->swapCamera(); }
    void rotateCamera() override { inner_->rotateCamera(); }
    void autoRotateVideoOrientation(int64_t orientation) override {
        inner_->autoRotateVideoOrientation(orientation);
    }
    bool toggleCameraMirroring() override { return inner_->toggleCameraMirroring(); }
    bool isMirroring() override { return inner_->isMirroring(); }
    void changeCameraResolution(uint8_t code) override { inner_->changeCameraResolution(code); }
    platform::PointOfInterest currentFocusPoint() override { return inner_->currentFocusPoint(); }
    void zoomCameraToScale(float scale) override { inner_->zoomCameraToScale(scale); }
    float cameraZoomScale() override { return inner_->cameraZoomScale(); }
    void zoomWithChangeValue(float change) override { inner_->zoomWithChangeValue(change); }
    bool toggleCameraFlash() override { return inner_->toggleCameraFlash(); }
    bool turnOnCameraFlash(bool on) override { return inner_->turnOnCameraFlash(on); }
    bool isTorchOn() override { return inner_->isTorchOn(); }
    void setCameraPhotoMode(bool photo) override { inner_->setCameraPhotoMode(photo); }
    bool isPhotoCaptureMode() override { return inner_->isPhotoCaptureMode(); }
    void captureNow() override { inner_->captureNow(); }
    std::shared_ptr<platform::PreviewSurface> getPreviewLayer() override {
        return inner_->getPreviewLayer();
    }

  private:
    capture::CameraServer* inner_;
};

struct World {
    std::shared_ptr<CaptureCamera> camera;
    std::shared_ptr<platform::SerialQueue> main;
    std::shared_ptr<screen::VistreloViewController> controller;
};

World& world() {
    static World* w = [] {
        platform::setLogSink([](const std::string&) {});
        auto* made = new World;
        made->main = platform::makeThreadQueue("fuzz-main");
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        capture::CaptureBackends backends;
        backends.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        capture::CameraServer::server().setBackends(backends);

        screen::ScreenDependencies deps;
        deps.link.sockets = std::make_shared<FakeSockets>();
        deps.link.idleTimer = platform::makeLoggingIdleTimer();
        deps.link.mainQueue = made->main;
        deps.screens = std::make_shared<platform::headless::HeadlessScreenFactory>();
        made->camera = std::make_shared<CaptureCamera>(capture::CameraServer::server());
        deps.camera = made->camera;
        deps.battery = std::make_shared<platform::sim::SimBattery>();
        deps.hardwareModel = std::make_shared<platform::sim::FixedHardwareModel>("iPhone7,2");
        made->main->sync([&] {
            made->controller = screen::VistreloViewController::create(deps);
            made->controller->viewDidLoad();
        });
        if (!made->controller->isServing()) fail("the controller does not serve");
        // At the end, stop the service and the capture threads before the singletons go, so
        // the leak check at exit sees a quiet process.
        std::atexit([] {
            World& w = world();
            w.camera->stopOnShutdown = true;
            w.main->sync([&] { w.controller->stopServer(); });
            w.main->sync([] {});
        });
        return made;
    }();
    return *w;
}

// Feeds `bytes` to `connection` read by read; returns how many were taken.
size_t feed(World& w, const std::shared_ptr<FakeConnection>& connection, const uint8_t* bytes,
            size_t size) {
    size_t at = 0;
    while (auto read = connection->takeRead()) {
        if (read->length > size - at) break;  // the receiver stops in the middle of a frame
        std::vector<uint8_t> chunk(bytes + at, bytes + at + read->length);
        at += read->length;
        if (read->tag != link::kHeaderReadTag && chunk.size() == kPasscode.size() + 1 &&
            chunk[0] == kPasscodeType &&
            std::equal(kPasscode.begin(), kPasscode.end(), chunk.begin() + 1)) {
            connection->noteRightPasscode();
        }
        w.controller->onReadData(connection, std::move(chunk), read->tag);
    }
    return at;
}

void closeConnection(World& w, const std::shared_ptr<FakeConnection>& connection) {
    connection->disconnect();
    w.controller->onDisconnect(connection, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const bool passcode = data[0] & 1;
    const bool replace = data[0] & 2;
    w.camera->stopOnShutdown = (data[0] & 4) != 0;
    privatemode::SettingsViewController::saveUserName(std::string(privatemode::kAccountName),
                                                      passcode ? kPasscode : std::string(),
                                                      std::string(privatemode::kTvPasscodeService));
    if (passcode) {
        // Wrong answers count across connections until the right one or a restart: start each
        // input from a fresh count, as after the program's start.
        w.main->sync([&] {
            w.controller->stopServer();
            w.controller->startServer();
        });
    }
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;

    auto first = std::make_shared<FakeConnection>(passcode);
    w.controller->onNewConnection(first);
    const size_t half = replace ? length / 2 : length;
    feed(w, first, bytes, half);
    if (replace) {
        // A newer receiver takes over; the first one's late reads and close change nothing.
        auto second = std::make_shared<FakeConnection>(passcode);
        w.controller->onNewConnection(second);
        if (half >= link::kHeaderSize) {
            w.controller->onReadData(first, std::vector<uint8_t>(bytes, bytes + link::kHeaderSize),
                                     link::kHeaderReadTag);
        }
        closeConnection(w, first);
        feed(w, second, bytes + half, length - half);
        closeConnection(w, second);
    } else {
        closeConnection(w, first);
    }
    // The screen work the commands handed over runs before the next input.
    w.main->sync([] {});
    return 0;
}
