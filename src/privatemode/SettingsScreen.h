#pragma once

#include <functional>
#include <memory>

#include "platform/Dialogs.h"

namespace vistrelo::privatemode {

// The settings screen: the private-mode switch with its information label, and the TV
// passcode field, which stores at every end of editing. It opens over the main screen and
// closes with Done.
//
// Private mode is applied to the main screen through `mainScreenGotoPrivateMode` (the main
// screen's gotoPrivateMode), and remembered in the "PRIVATE_MODE" preference. Entering and
// leaving it need the application password; switching it on while none exists creates it.
//
// Threading: main thread only (control actions, field notices and dialog handlers all arrive
// there).
//
// Lifetime: open() keeps the screen alive while it is shown; Done closes it and lets it go.
class SettingsScreen final : public platform::TextFieldDelegate,
                             public std::enable_shared_from_this<SettingsScreen> {
  public:
    static constexpr int kPreferredWidth = 320;
    static constexpr int kPreferredHeight = 300;

    using GotoPrivateMode = std::function<void(bool on)>;

    // Makes the screen on `panel`, loads it and presents it.
    static std::shared_ptr<SettingsScreen> open(std::shared_ptr<platform::SettingsPanel> panel,
                                                GotoPrivateMode mainScreenGotoPrivateMode);

    SettingsScreen(std::shared_ptr<platform::SettingsPanel> panel,
                   GotoPrivateMode mainScreenGotoPrivateMode);
    ~SettingsScreen() override;

    // Fills the controls: the switch and the info label from the private-mode state, the
    // passcode field from the stored TV passcode.
    void viewDidLoad();
    void onDone();
    void onSwitchPrivateMode(platform::Switch& sender);
    void gotoPrivateMode(bool on);

    bool textFieldShouldReturn(platform::TextField& field) override;
    bool textFieldShouldEndEditing(platform::TextField& field) override;
    void textFieldDidEndEditing(platform::TextField& field) override;

  private:
    void enterPrivateMode();
    void leavePrivateMode();
    void setSwitchBack(bool on);

    std::shared_ptr<platform::SettingsPanel> panel_;
    GotoPrivateMode mainScreenGotoPrivateMode_;
    std::shared_ptr<SettingsScreen> self_;  // set while shown
};

}  // namespace vistrelo::privatemode
