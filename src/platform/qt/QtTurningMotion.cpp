/*
 * Hooks window turning onto an accelerometer feed. The returned factory calls the wrapped one and,
 * if that yields a manager, puts a TurningMotionManager around it, which passes the interval and
 * stop calls straight through. Only the sample handler differs: it runs the caller's handler,
 * works out an orientation code and posts the window change to the main queue.
 */
#include "platform/qt/QtTurningMotion.h"

#include <QPointer>
#include <memory>
#include <utility>

#include "platform/qt/QtCameraWindow.h"

namespace vistrelo::platform::qt {
namespace {

class TurningMotionManager final : public MotionManager {
  public:
    TurningMotionManager(std::unique_ptr<MotionManager> inner, QtCameraWindow* window,
                         std::function<std::optional<int64_t>(const Acceleration&)> orientationOf)
        : inner_(std::move(inner)), window_(window), orientationOf_(std::move(orientationOf)) {}

    void setAccelerometerUpdateInterval(double seconds) override {
        inner_->setAccelerometerUpdateInterval(seconds);
    }
    void setGyroUpdateInterval(double seconds) override { inner_->setGyroUpdateInterval(seconds); }
    void startAccelerometerUpdates(std::shared_ptr<SerialQueue> queue,
                                   AccelerometerHandler handler) override {
        // The callback takes copies instead of capturing this, so it doesn't depend on how long
        // the manager lives.
        QPointer<QtCameraWindow> window = window_;
        auto orientationOf = orientationOf_;
        inner_->startAccelerometerUpdates(
            queue, [handler = std::move(handler), window, orientationOf](
                       const AccelerometerData& data, const std::optional<std::string>& error) {
                // This comes before the error test, so the caller's handler also hears of errors;
                // a sample with an error doesn't turn the window.
                if (handler) handler(data, error);
                if (error || !orientationOf) return;
                const auto orientation = orientationOf(data.acceleration);
                if (!orientation) return;
                // The samples arrive on the main queue (the Qt thread), where the window lives.
                mainQueue().async([window, code = *orientation] {
                    // The window may be gone when the task runs, so the QPointer is tested here;
                    // an unchanged code is not set again.
                    if (window && window->displayOrientation() != code) {
                        window->setDisplayOrientation(code);
                    }
                });
            });
    }
    void stopAccelerometerUpdates() override { inner_->stopAccelerometerUpdates(); }

  private:
    std::unique_ptr<MotionManager> inner_;
    QPointer<QtCameraWindow> window_;
    std::function<std::optional<int64_t>(const Acceleration&)> orientationOf_;
};

}  // namespace

MotionManagerFactory turningMotionManagers(
    MotionManagerFactory inner, QtCameraWindow* window,
    std::function<std::optional<int64_t>(const Acceleration&)> orientationOf) {
    // The weak pointer lets the factory outlive the window: data() is then null, and the manager
    // made turns nothing.
    return [inner = std::move(inner), window = QPointer<QtCameraWindow>(window),
            orientationOf = std::move(orientationOf)]() -> std::unique_ptr<MotionManager> {
        if (!inner) return nullptr;
        auto manager = inner();
        if (!manager) return nullptr;
        return std::make_unique<TurningMotionManager>(std::move(manager), window.data(),
                                                      orientationOf);
    };
}

}  // namespace vistrelo::platform::qt
