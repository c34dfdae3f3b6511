#pragma once

// The main screen's layout on Qt: builds the camera screen's view items into a window's
// portrait screen and hands them out as the views the screen logic knows.
//
// Threading: main (GUI) thread only; makePreviewLayer may be called from any thread (the layer
// makes its item on the main thread when it is first attached).

#include <QPointer>
#include <memory>

#include "platform/Screen.h"
#include "platform/qt/QtCameraWindow.h"

namespace vistrelo::platform::qt {

class QtScreenFactory final : public ScreenFactory {
  public:
    QtScreenFactory(QtCameraWindow* window, Size screenSize);

    // Empty views once the window has gone.
    CameraScreenViews makeCameraScreen() override;
    std::shared_ptr<PreviewLayer> makePreviewLayer() override;

  private:
    QPointer<QtCameraWindow> _window;
    Size _screenSize;
};

}  // namespace vistrelo::platform::qt
