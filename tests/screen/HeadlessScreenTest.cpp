// The headless views: gestures reach the recognisers that match them, presses respect hidden
// and disabled buttons, label texts go to the log one line each.

#include <gtest/gtest.h>

#include <vector>

#include "platform/Log.h"
#include "platform/headless/HeadlessScreen.h"

namespace vistrelo::platform::headless {
namespace {

// Handlers run inside the gesture call itself, so `fired` can be read straight after it without
// waiting.
TEST(HeadlessScreen, GesturesReachTheMatchingRecognizers) {
    HeadlessView view("v", Rect{{0, 0}, {100, 200}});
    std::vector<std::string> fired;
    view.addTapRecognizer(1, [&](const TapGesture& t) {
        fired.push_back("tap " + std::to_string(int(t.location.x)));
    });
    view.addTapRecognizer(2, [&](const TapGesture&) { fired.push_back("double"); });
    view.addSwipeRecognizer(SwipeRight | SwipeLeft, [&](const SwipeGesture& s) {
        fired.push_back("horizontal " + std::to_string(s.direction));
    });
    view.addSwipeRecognizer(SwipeUp | SwipeDown, [&](const SwipeGesture& s) {
        fired.push_back("vertical " + std::to_string(s.direction));
    });
    view.addPinchRecognizer(
        [&](const PinchGesture& p) { fired.push_back("pinch " + std::to_string(int(p.state))); });
    // The returned count is the number of recognisers that fired. A single tap does not set off
    // the two-tap recogniser or the reverse, and three taps match neither, so that call leaves no
    // entry in `fired`.
    EXPECT_EQ(view.tap({7, 8}), 1);
    EXPECT_EQ(view.tap({7, 8}, 2), 1);
    EXPECT_EQ(view.tap({7, 8}, 3), 0);
    EXPECT_EQ(view.swipe(SwipeLeft), 1);
    EXPECT_EQ(view.swipe(SwipeDown), 1);
    EXPECT_EQ(view.pinch(GestureState::Changed, 1.5), 1);
    // The texts also pin numeric values: SwipeLeft is 2, SwipeDown is 8 and GestureState::Changed
    // is 2. A swipe handler gets the direction that was made, although it was registered for two.
    EXPECT_EQ(fired, (std::vector<std::string>{"tap 7", "double", "horizontal 2", "vertical 8",
                                               "pinch 2"}));
    EXPECT_EQ(view.recognizerCount(), 5u);
}

TEST(HeadlessScreen, HiddenOrDisabledButtonsAreNotPressed) {
    HeadlessButton button("b");
    int presses = 0;
    EXPECT_FALSE(button.press());  // no action yet
    // The action counts presses, so the final 1 proves that the three refused presses did not run
    // it.
    button.setAction([&] { ++presses; });
    EXPECT_TRUE(button.press());
    button.setEnabled(false);
    EXPECT_FALSE(button.press());
    // Enabled again before hiding, so that the next refusal can come from the hidden state alone.
    button.setEnabled(true);
    button.setHidden(true);
    EXPECT_FALSE(button.press());
    EXPECT_EQ(presses, 1);
    button.setImage("takevideo");
    EXPECT_EQ(button.imageName(), "takevideo");
}

TEST(HeadlessScreen, LabelTextsGoToTheLogOneLineEach) {
    std::vector<std::string> lines;
    // The sink refers to the local `lines`, so it has to be taken out again before this test
    // returns.
    setLogSink([&](const std::string& line) { lines.push_back(line); });
    HeadlessLabel label("labelMessage");
    // Covers both line endings: the inner LFs show up in the log as a written \n, and the closing
    // CR LF as a single \n without the CR. The label's own text keeps its characters unchanged.
    label.setText("Camera name: vm.\n\nPlease make sure.\r\n");
    setLogSink({});
    EXPECT_EQ(label.text(), "Camera name: vm.\n\nPlease make sure.\r\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Screen: labelMessage: Camera name: vm.\\n\\nPlease make sure.\\n"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(HeadlessScreen, FactoryMakesEveryViewAndADetachedPreview) {
    HeadlessScreenFactory factory({320, 568});
    const CameraScreenViews v = factory.makeCameraScreen();
    for (const auto& view : {v.rootView, v.contentsView, v.cameraView, v.gesturesView,
                             v.viewTopControls, v.viewBottomControls, v.viewMessage}) {
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->isHidden());
    }
    for (const auto& b :
         {v.buttonSwapCamera, v.buttonRotateCamera, v.buttonCameraFlash, v.buttonRecord,
          v.buttonTakePhotoWhileRecord, v.buttonMirror, v.buttonSettings}) {
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->isEnabled());
    }
    ASSERT_TRUE(v.labelMessageTitle && v.labelMessage && v.labelRecordTime && v.animations);
    // The size given to the factory becomes the bounds of the gestures view, which tap positions
    // are measured against.
    EXPECT_EQ(v.gesturesView->bounds().size, (Size{320, 568}));
    const auto preview = factory.makePreviewLayer();
    ASSERT_TRUE(preview);
    // A new preview has no host view, orientation 1 and no flip; attaching and removing change the
    // host.
    EXPECT_EQ(preview->hostView(), nullptr);
    EXPECT_EQ(preview->connectionOrientation(), 1);
    EXPECT_TRUE(preview->affineTransform().isIdentity());
    preview->attachToView(v.cameraView);
    EXPECT_EQ(preview->hostView(), v.cameraView);
    preview->removeFromSuperlayer();
    EXPECT_EQ(preview->hostView(), nullptr);
}

}  // namespace
}  // namespace vistrelo::platform::headless
