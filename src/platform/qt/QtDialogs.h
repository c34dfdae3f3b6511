#pragma once

// Alerts and the settings screen on Qt Widgets.
//
// An alert is a modal dialog over its parent window: its title, its message, its text fields
// (masked fields echo dots) and its buttons in the order they were added. The first
// default-style button answers Return; Escape or closing the dialog's window counts as its
// first cancel-style button. A pressed button closes the dialog, then its handler runs.
//
// Object names, for tests and pictures: dialogs "vistreloAlert" with "alertTitle",
// "alertMessage", "alertField<N>", "alertButton<N>"; the settings screen "vistreloSettings" with
// "switchPrivateMode", "labelPrivateModeInfo", "textPasscode", "buttonDone".
//
// Threading: main (GUI) thread only.

#include <memory>

#include "platform/Dialogs.h"

class QWidget;

namespace vistrelo::platform::qt {

std::shared_ptr<AlertPresenter> makeQtAlertPresenter(QWidget* parent);
std::shared_ptr<SettingsPanelFactory> makeQtSettingsPanelFactory(QWidget* parent);

}  // namespace vistrelo::platform::qt
