// The window's looks: the fonts built into the program and the style sheet
// generated from the shared palette. Main thread, after the application
// object exists.
#pragma once

#include <QString>

class QApplication;
class QWidget;

namespace tarnwick_iced::qt {

// Makes the pictures and fonts built into the program readable; once.
void register_resources();
// Registers Inter and JetBrains Mono from the program's resources; false
// when one of them cannot be read.
bool load_fonts();
// The style sheet of the window's content.
QString style_sheet();
// Gives the application the program's fonts, Inter at 16 pixels as the
// default.
void apply_looks(QApplication& application);
// Gives the widget the views are drawn into the style sheet. It is the
// content's alone, not the application's or the window's: the file dialogs,
// children of the window, keep the system's looks.
void dress(QWidget& content);

}  // namespace tarnwick_iced::qt
