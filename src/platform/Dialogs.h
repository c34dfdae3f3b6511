#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vistrelo::platform {

// ---------------------------------------------------------------------------------------------
// Alerts: a modal prompt with a title, an optional message, text fields and buttons.
// ---------------------------------------------------------------------------------------------

enum class AlertActionStyle { Default, Cancel };

struct AlertTextField {
    std::string placeholder;  // shown as it stands, never translated here
    bool secureTextEntry = false;
};

struct AlertAction {
    // Receives the texts of the alert's fields, in the order the fields were added.
    using Handler = std::function<void(const std::vector<std::string>& fieldTexts)>;

    std::string title;
    AlertActionStyle style = AlertActionStyle::Default;
    Handler handler;  // empty: the button only closes the alert
};

// What an alert shows. Buttons and fields keep the order in which they were added.
struct Alert {
    std::string title;
    std::string message;  // empty: no message
    std::vector<AlertTextField> textFields;
    std::vector<AlertAction> actions;
};

// A screen that presents alerts over itself.
//
// Threading: main thread only. presentAlert() returns at once. Pressing a button closes the
// alert first, then runs that button's handler on the main thread with the fields' texts.
// Alerts presented while one is showing queue up behind it and show in turn.
class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    virtual void presentAlert(Alert alert) = 0;
};

// ---------------------------------------------------------------------------------------------
// Controls of the settings screen.
// ---------------------------------------------------------------------------------------------

// An on/off switch. Main thread only. setOn() from code never runs the value-changed handler;
// the user's toggle does, after the new state is in place.
class Switch {
  public:
    virtual ~Switch() = default;
    virtual bool isOn() const = 0;
    virtual void setOn(bool on, bool animated) = 0;
    virtual void setValueChangedHandler(std::function<void(Switch&)> handler) = 0;
};

class TextField;

// The questions and notices a text field sends about its editing. Main thread only.
class TextFieldDelegate {
  public:
    virtual ~TextFieldDelegate() = default;
    // The user pressed Return.
    virtual bool textFieldShouldReturn(TextField& field) = 0;
    // Editing is about to end; false keeps the field in editing.
    virtual bool textFieldShouldEndEditing(TextField& field) = 0;
    // Editing ended (Return, focus moved away, or resignFirstResponder).
    virtual void textFieldDidEndEditing(TextField& field) = 0;
};

// A one-line text field. Main thread only. A secure field never shows its text: it is drawn
// masked and its text is never logged by any backend.
class TextField {
  public:
    virtual ~TextField() = default;
    virtual std::string text() const = 0;
    virtual void setText(const std::string& text) = 0;
    virtual void setPlaceholder(const std::string& placeholder) = 0;
    virtual void setSecureTextEntry(bool secure) = 0;
    virtual bool isSecureTextEntry() const = 0;
    // Gives up the keyboard; ends editing when the field was editing.
    virtual void resignFirstResponder() = 0;
    // The delegate is not owned; it must outlive the field or be cleared first.
    virtual void setDelegate(TextFieldDelegate* delegate) = 0;
};

// The settings screen's view set: the private-mode switch, its information label, the masked
// TV passcode field and a Done button. It presents alerts over itself.
//
// Threading: main thread only.
class SettingsPanel : public AlertPresenter {
  public:
    virtual Switch& switchPrivateMode() = 0;
    virtual TextField& textPasscode() = 0;
    virtual void setPrivateModeInfoHidden(bool hidden) = 0;
    virtual bool isPrivateModeInfoHidden() const = 0;
    virtual void setDoneHandler(std::function<void()> handler) = 0;
    // The size the screen asks for, in points (device-independent pixels).
    virtual void setPreferredContentSize(int width, int height) = 0;
    // Shows the screen over the main screen.
    virtual void present() = 0;
    // Closes the screen. Handlers stop running once it is closed.
    virtual void dismiss(bool animated) = 0;
    virtual bool isPresented() const = 0;
};

// Makes the settings screen's view set; one per opening of the screen. Main thread only.
class SettingsPanelFactory {
  public:
    virtual ~SettingsPanelFactory() = default;
    virtual std::shared_ptr<SettingsPanel> makeSettingsPanel() = 0;
};

}  // namespace vistrelo::platform
