#include "tarnwick_iced/qt/style.hpp"

#include <QFontDatabase>
#include <QStringList>

// Resources compiled into a static library are registered by hand.
static void init_window_resources() { Q_INIT_RESOURCE(tarnwick_window); }

namespace tarnwick_iced::qt {

void register_resources() {
    static const bool once = (init_window_resources(), true);
    (void)once;
}

namespace {

// The palette of the main window (colours are opaque).
namespace colour {
constexpr const char* SURFACE = "#FFFFFF";
constexpr const char* WINDOW = "#F5F7FB";
constexpr const char* NAVIGATION = "#EDF2F8";
constexpr const char* BORDER = "#DCE5EF";
constexpr const char* CONTROL_BORDER = "#BFCEDE";
constexpr const char* HOVER = "#EAF2FF";
constexpr const char* INFO_BORDER = "#B9D0F1";
constexpr const char* ACCENT = "#195DD8";
constexpr const char* STRONG = "#114CBA";
constexpr const char* TEXT = "#172B42";
constexpr const char* MUTED = "#566B82";
constexpr const char* ERROR_BACKGROUND = "#FFF0F2";
constexpr const char* ERROR_BORDER = "#E8B7C0";
constexpr const char* DANGER = "#A52B40";
constexpr const char* DANGER_HOVER = "#872334";
}  // namespace colour

QString fill(QString sheet, const QStringList& names, const QStringList& values) {
    for (qsizetype i = 0; i < names.size(); ++i) sheet.replace(names[i], values[i]);
    return sheet;
}

}  // namespace

bool load_fonts() {
    register_resources();
    bool all = true;
    for (const char* name : {"Inter-Regular.otf", "Inter-Bold.otf", "JetBrainsMono-Regular.ttf",
                             "JetBrainsMono-Bold.ttf"})
        all = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + QLatin1String(name)) >= 0 && all;
    return all;
}

QString style_sheet() {
    using namespace colour;
    // Every bordered container, button and input: radius 4, border 1.
    static const QString sheet = QStringLiteral(R"(
QWidget#tarnwick-window { background: @WINDOW; color: @TEXT; font-family: "Inter"; font-size: 16px; }
QFrame { background: transparent; border: none; }
QLabel { color: @TEXT; font-size: 14px; background: transparent; }
QLabel[tw-error="true"] { color: @DANGER; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { width: 10px; background: transparent; }
QScrollBar::handle:vertical { background: @CONTROL_BORDER; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QPushButton { font-family: "Inter"; font-weight: bold; font-size: 12px; padding: 9px 12px;
  background: @SURFACE; border: 1px solid @CONTROL_BORDER; border-radius: 4px; color: @TEXT; }
QPushButton:hover, QPushButton:pressed { background: @HOVER; border-color: @ACCENT; color: @STRONG; }
QPushButton[tw-kind="accent"] { background: @ACCENT; border-color: @ACCENT; color: @SURFACE; }
QPushButton[tw-kind="accent"]:hover, QPushButton[tw-kind="accent"]:pressed
  { background: @STRONG; border-color: @STRONG; color: @SURFACE; }
QPushButton[tw-kind="danger"] { background: @DANGER; border-color: @DANGER; color: @SURFACE; }
QPushButton[tw-kind="danger"]:hover, QPushButton[tw-kind="danger"]:pressed
  { background: @DANGER_HOVER; border-color: @DANGER_HOVER; color: @SURFACE; }
QPushButton:disabled, QPushButton[tw-kind="accent"]:disabled, QPushButton[tw-kind="danger"]:disabled
  { background: @NAVIGATION; border-color: @BORDER; color: @MUTED; }
QLineEdit { background: @SURFACE; border: 1px solid @CONTROL_BORDER; border-radius: 4px; padding: 9px;
  color: @TEXT; font-size: 14px; selection-background-color: @HOVER; selection-color: @TEXT; }
QLineEdit:focus { border-color: @ACCENT; }
QLineEdit[readOnly="true"] { color: @MUTED; }
QCheckBox { font-size: 13px; color: @TEXT; spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; }
QProgressBar { background: @NAVIGATION; border: 1px solid @BORDER; border-radius: 4px; }
QProgressBar::chunk { background: @ACCENT; border-radius: 3px; }
QFrame[tw-style="panel"] { background: @SURFACE; border: 1px solid @BORDER; border-radius: 4px; }
QFrame[tw-style="footer"] { background: @SURFACE; border: 1px solid @BORDER; }
QFrame[tw-style="navigation"] { background: @NAVIGATION; border: 1px solid @BORDER; border-radius: 4px; }
QFrame[tw-style="empty"] { background: @HOVER; border: 1px solid @INFO_BORDER; border-radius: 4px; }
QFrame[tw-style="error-note"] { background: @ERROR_BACKGROUND; border: 1px solid @ERROR_BORDER; border-radius: 4px; }
QFrame[tw-style="note"] { background: @HOVER; border: 1px solid @INFO_BORDER; border-radius: 4px; }
QMenu { font-family: "Inter"; font-size: 13px; }
)");
    return fill(sheet,
                {"@SURFACE", "@WINDOW", "@NAVIGATION", "@CONTROL_BORDER", "@BORDER", "@HOVER", "@INFO_BORDER",
                 "@ACCENT", "@STRONG", "@TEXT", "@MUTED", "@ERROR_BACKGROUND", "@ERROR_BORDER", "@DANGER_HOVER",
                 "@DANGER"},
                {SURFACE, WINDOW, NAVIGATION, CONTROL_BORDER, BORDER, HOVER, INFO_BORDER, ACCENT, STRONG, TEXT, MUTED,
                 ERROR_BACKGROUND, ERROR_BORDER, DANGER_HOVER, DANGER});
}

}  // namespace tarnwick_iced::qt
