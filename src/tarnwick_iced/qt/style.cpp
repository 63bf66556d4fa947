/*
 * Gives the window its look: embedded fonts, the application font and one style sheet coloured
 * from the view's palette. The sheet is written with colour names such as @text, which are
 * replaced by hex values each time it is asked for. apply_looks() sets the font for the whole
 * application, while dress() puts the sheet on a single content widget.
 */
#include "tarnwick_iced/qt/style.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "tarnwick_iced/view/styles.hpp"

// Resources compiled into a static library are registered by hand.
static void init_window_resources() { Q_INIT_RESOURCE(tarnwick_window); }

namespace tarnwick_iced::qt {

void register_resources() {
    // The static's initialiser runs on the first call only, so repeated calls cost nothing. The
    // helper stands outside the namespace because Q_INIT_RESOURCE does not work inside one.
    static const bool once = (init_window_resources(), true);
    (void)once;
}

namespace {

// "@name" for every colour of the palette, longest names first so that no
// name is cut short by another.
QString fill(QString sheet) {
    // Sorted in a copy, which leaves the palette in its own order.
    std::vector<view::Swatch> swatches(view::swatches().begin(), view::swatches().end());
    std::sort(swatches.begin(), swatches.end(),
              [](const auto& a, const auto& b) { return a.name.size() > b.name.size(); });
    // A name in the sheet that the palette lacks stays as it is, with its '@'.
    for (const auto& swatch : swatches)
        sheet.replace(QLatin1Char('@') + QString::fromUtf8(swatch.name.data(), qsizetype(swatch.name.size())),
                      QString::fromStdString(view::hex(swatch.colour)));
    return sheet;
}

}  // namespace

bool load_fonts() {
    register_resources();
    bool all = true;
    // The load stands to the left of `&& all`, so one font that fails does not keep the rest from
    // being tried. Qt reports failure as -1.
    for (const char* name : {"Inter-Regular.otf", "Inter-Bold.otf", "JetBrainsMono-Regular.ttf",
                             "JetBrainsMono-Bold.ttf"})
        all = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + QLatin1String(name)) >= 0 && all;
    return all;
}

void apply_looks(QApplication&) {
    // The result is not used: if Inter is missing, Qt picks a substitute family.
    load_fonts();
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(16);
    QApplication::setFont(font);
}

void dress(QWidget& content) {
    // The sheet's first rule selects the widget by this name; without it the window would lose its
    // background and base font.
    content.setObjectName(QStringLiteral("tarnwick-window"));
    // A plain QWidget paints a style sheet background only with this attribute.
    content.setAttribute(Qt::WA_StyledBackground);
    content.setStyleSheet(style_sheet());
}

QString style_sheet() {
    // Every bordered container, button and input: radius 4, border 1.
    static const QString sheet = QStringLiteral(R"(
QWidget#tarnwick-window { background: @window; color: @text; font-family: "Inter"; font-size: 16px; }
QFrame { background: transparent; border: none; }
QLabel { color: @text; font-size: 14px; background: transparent; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { width: 10px; background: transparent; }
QScrollBar::handle:vertical { background: @edge; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QPushButton { font-family: "Inter"; font-weight: bold; font-size: 12px; padding: 9px 12px;
  background: @surface; border: 1px solid @edge; border-radius: 4px; color: @text; }
QPushButton:hover, QPushButton:pressed { background: @tint; border-color: @accent; color: @strong; }
QPushButton[tw-kind="accent"] { background: @accent; border-color: @accent; color: @surface; }
QPushButton[tw-kind="accent"]:hover, QPushButton[tw-kind="accent"]:pressed
  { background: @strong; border-color: @strong; color: @surface; }
QPushButton[tw-kind="danger"] { background: @error; border-color: @error; color: @surface; }
QPushButton[tw-kind="danger"]:hover, QPushButton[tw-kind="danger"]:pressed
  { background: @danger-hover; border-color: @danger-hover; color: @surface; }
QPushButton:disabled, QPushButton[tw-kind="accent"]:disabled, QPushButton[tw-kind="danger"]:disabled
  { background: @navigation; border-color: @line; color: @muted; }
QLineEdit { background: @surface; border: 1px solid @edge; border-radius: 4px; padding: 9px;
  color: @text; font-size: 14px; selection-background-color: @tint; selection-color: @text; }
QLineEdit:focus { border-color: @accent; }
QLineEdit[readOnly="true"] { color: @muted; }
QCheckBox { font-size: 13px; color: @text; spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; }
QProgressBar { background: @navigation; border: 1px solid @line; border-radius: 4px; }
QProgressBar::chunk { background: @accent; border-radius: 3px; }
)");
    // fill() takes its argument by value, so the static template keeps its @names for the next
    // call. In the sheet, order settles rules of equal weight, so the disabled button rules must
    // stay after the others.
    return fill(sheet);
}

}  // namespace tarnwick_iced::qt
