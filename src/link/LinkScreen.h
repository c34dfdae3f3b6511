#pragma once

#include <cstdint>
#include <string>

namespace vistrelo::link {

// The screen side of the link: what the link asks of the main screen's controller when a
// receiver connects or goes, and the receiver's commands that change the screen as well as the
// camera. VistreloViewController in the application; tests give their own.
// Threading: called on the link's socket queue under the controller lock unless said
// otherwise; implementations hand view work to the main queue without waiting for it.
class LinkScreen {
  public:
    virtual ~LinkScreen() = default;

    // A receiver was accepted or went.
    virtual void startPreview() = 0;  // run on the main queue
    virtual void stopPreview() = 0;   // run on the main queue
    virtual void allowControl(bool allow) = 0;
    virtual void updateCameraMirroring() = 0;
    virtual void updateFocusPosition() = 0;  // sends FocusPoint
    virtual void updateBatteryState() = 0;   // sends BatteryStatus
    // The advertisement: the text of the message panel (main thread) and the device's model
    // name for the TXT record.
    virtual void setMessageText(const std::string& text) = 0;
    virtual std::string platformString() = 0;

    // Commands.
    virtual void swapCamera() = 0;  // answers with the torch of the new camera and FocusPoint
    // TorchOn (YES) and TorchOff (NO): switches the camera's torch, answers TorchOn or TorchOff
    // with the state the camera reports afterwards, and shows it on the torch button.
    virtual void turnOnCameraFlash(bool on) = 0;
    virtual void setCameraPhotoMode(bool photo) = 0;
    virtual void onStartStopRecord(bool start) = 0;
    virtual void onUpdateRecordDuration(int32_t seconds) = 0;
    virtual void onButtonMirror() = 0;  // run on the main queue
};

}  // namespace vistrelo::link
