/*
 * Plays alerts, a switch, a text field and a settings panel in memory, with plain calls in place
 * of a user's touches. Alerts queue up and the oldest unanswered one is showing; pressing one of
 * its buttons uncovers the next. Calls that act for the user run the stored handlers or the
 * delegate, while program-side setters just record values. The panel ties these parts together and
 * drops its callbacks when it is dismissed.
 */
#include "platform/headless/HeadlessDialogs.h"

#include <utility>

namespace vistrelo::platform::headless {

void HeadlessAlertPresenter::presentAlert(Alert alert) {
    // The record and the texts are both taken from the alert before it is moved into the queue.
    PresentedAlert record{alert.title, alert.message, alert.textFields, {}};
    for (const auto& action : alert.actions)
        record.actions.emplace_back(action.title, action.style);
    history_.push_back(std::move(record));
    // One empty text per field: with two fields, setFieldText() accepts index 0 and 1 and refuses
    // 2.
    std::vector<std::string> texts(alert.textFields.size());
    showing_.push_back(Showing{std::move(alert), std::move(texts)});
}

// The pointer stays good while later alerts queue up behind, but not past the press() that closes
// this alert.
const Alert* HeadlessAlertPresenter::currentAlert() const {
    return showing_.empty() ? nullptr : &showing_.front().alert;
}

bool HeadlessAlertPresenter::setFieldText(size_t index, std::string text) {
    if (showing_.empty() || index >= showing_.front().texts.size()) return false;
    showing_.front().texts[index] = std::move(text);
    return true;
}

bool HeadlessAlertPresenter::press(const std::string& title) {
    if (showing_.empty()) return false;
    for (auto& action : showing_.front().alert.actions) {
        // With duplicate titles the first button wins.
        if (action.title != title) continue;
        // The alert closes before the button's handling runs.
        AlertAction::Handler handler = std::move(action.handler);
        std::vector<std::string> texts = std::move(showing_.front().texts);
        showing_.pop_front();
        if (handler) handler(texts);
        return true;
    }
    return false;
}

void HeadlessSwitch::setOn(bool on, bool animated) {
    // No handler call here, unlike toggleByUser().
    on_ = on;
    lastAnimated_ = animated;
}

void HeadlessSwitch::setValueChangedHandler(std::function<void(Switch&)> handler) {
    handler_ = std::move(handler);
}

void HeadlessSwitch::toggleByUser() {
    on_ = !on_;
    if (handler_) handler_(*this);
}

void HeadlessTextField::resignFirstResponder() {
    if (editing_) endEditing();
}

void HeadlessTextField::pressReturn() {
    if (!editing_) return;
    if (delegate_) delegate_->textFieldShouldReturn(*this);
}

void HeadlessTextField::endEditing() {
    if (!editing_) return;
    // A refusal by the delegate leaves the field in editing.
    if (delegate_ && !delegate_->textFieldShouldEndEditing(*this)) return;
    editing_ = false;
    if (delegate_) delegate_->textFieldDidEndEditing(*this);
}

void HeadlessSettingsPanel::setPreferredContentSize(int width, int height) {
    width_ = width;
    height_ = height;
}

void HeadlessSettingsPanel::dismiss(bool animated) {
    // This must come before the delegate is cleared below, or the delegate would miss the end of
    // editing.
    passcode_.resignFirstResponder();
    presented_ = false;
    dismissedAnimated_ = animated;
    done_ = nullptr;
    switch_.setValueChangedHandler(nullptr);
    passcode_.setDelegate(nullptr);
}

void HeadlessSettingsPanel::pressDone() {
    if (!presented_ || !done_) return;
    auto done = done_;  // the handler may dismiss and clear itself
    done();
}

std::shared_ptr<SettingsPanel> HeadlessSettingsPanelFactory::makeSettingsPanel() {
    return std::make_shared<HeadlessSettingsPanel>();
}

}  // namespace vistrelo::platform::headless
