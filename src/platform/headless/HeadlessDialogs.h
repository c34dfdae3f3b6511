#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dialogs.h"

namespace vistrelo::platform::headless {

// What an alert showed, kept after it closed (without its handlers).
struct PresentedAlert {
    std::string title;
    std::string message;
    std::vector<AlertTextField> textFields;
    std::vector<std::pair<std::string, AlertActionStyle>> actions;  // title, style, in order
};

// Alerts kept in memory. The front alert is the one showing; the others wait behind it.
// A test (or a scripted user) fills the showing alert's fields and presses its buttons.
// Threading: main thread only, like every presenter.
class HeadlessAlertPresenter : public AlertPresenter {
  public:
    void presentAlert(Alert alert) override;

    // The alert that shows now, or none.
    const Alert* currentAlert() const;
    // Sets the text of a field of the showing alert; false when there is no such field.
    bool setFieldText(size_t index, std::string text);
    // Presses a button of the showing alert by its title: the alert closes, then the button's
    // handler runs with the fields' texts. False when no alert shows or no button has the title.
    bool press(const std::string& title);
    // Every alert presented so far, oldest first.
    const std::vector<PresentedAlert>& history() const { return history_; }

  private:
    struct Showing {
        Alert alert;
        std::vector<std::string> texts;
    };
    std::deque<Showing> showing_;
    std::vector<PresentedAlert> history_;
};

class HeadlessSwitch final : public Switch {
  public:
    bool isOn() const override { return on_; }
    void setOn(bool on, bool animated) override;
    void setValueChangedHandler(std::function<void(Switch&)> handler) override;
    // The user flips the switch: the state changes, then the handler runs.
    void toggleByUser();
    std::optional<bool> lastSetAnimated() const { return lastAnimated_; }

  private:
    bool on_ = false;
    std::optional<bool> lastAnimated_;
    std::function<void(Switch&)> handler_;
};

class HeadlessTextField final : public TextField {
  public:
    std::string text() const override { return text_; }
    void setText(const std::string& text) override { text_ = text; }
    void setPlaceholder(const std::string&) override {}  // nothing shows it
    void setSecureTextEntry(bool secure) override { secure_ = secure; }
    bool isSecureTextEntry() const override { return secure_; }
    void resignFirstResponder() override;
    void setDelegate(TextFieldDelegate* delegate) override { delegate_ = delegate; }

    // The user's side: tap into the field, type, press Return, or move the focus away.
    void beginEditing() { editing_ = true; }
    bool isEditing() const { return editing_; }
    void type(const std::string& text) { text_ = text; }
    void pressReturn();
    void endEditing();

  private:
    std::string text_;
    bool secure_ = false;
    bool editing_ = false;
    TextFieldDelegate* delegate_ = nullptr;
};

class HeadlessSettingsPanel final : public SettingsPanel {
  public:
    Switch& switchPrivateMode() override { return switch_; }
    TextField& textPasscode() override { return passcode_; }
    void setPrivateModeInfoHidden(bool hidden) override { infoHidden_ = hidden; }
    bool isPrivateModeInfoHidden() const override { return infoHidden_; }
    void setDoneHandler(std::function<void()> handler) override { done_ = std::move(handler); }
    void setPreferredContentSize(int width, int height) override;
    void present() override { presented_ = true; }
    void dismiss(bool animated) override;
    bool isPresented() const override { return presented_; }
    void presentAlert(Alert alert) override { alerts_.presentAlert(std::move(alert)); }

    HeadlessSwitch& headlessSwitch() { return switch_; }
    HeadlessTextField& headlessPasscode() { return passcode_; }
    HeadlessAlertPresenter& alerts() { return alerts_; }
    int preferredWidth() const { return width_; }
    int preferredHeight() const { return height_; }
    std::optional<bool> dismissedAnimated() const { return dismissedAnimated_; }
    // The user presses Done.
    void pressDone();

  private:
    HeadlessSwitch switch_;
    HeadlessTextField passcode_;
    HeadlessAlertPresenter alerts_;
    bool infoHidden_ = false;
    bool presented_ = false;
    int width_ = 0;
    int height_ = 0;
    std::optional<bool> dismissedAnimated_;
    std::function<void()> done_;
};

// Makes headless settings panels.
class HeadlessSettingsPanelFactory final : public SettingsPanelFactory {
  public:
    std::shared_ptr<SettingsPanel> makeSettingsPanel() override;
};

}  // namespace vistrelo::platform::headless
