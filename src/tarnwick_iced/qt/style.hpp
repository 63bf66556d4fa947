// The window's looks: the fonts built into the program and the style sheet
// generated from the shared palette. Main thread, after the application
// object exists.
#pragma once

#include <QString>

class QApplication;

namespace tarnwick_iced::qt {

// Makes the pictures and fonts built into the program readable; once.
void register_resources();
// Registers Inter and JetBrains Mono from the program's resources; false
// when one of them cannot be read.
bool load_fonts();
// The style sheet of the whole application.
QString style_sheet();
// Gives the application the program's looks: the fonts, Inter at 16 pixels as
// the default, and the style sheet.
void apply_looks(QApplication& application);

}  // namespace tarnwick_iced::qt
