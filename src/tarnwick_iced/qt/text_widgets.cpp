#include "tarnwick_iced/qt/text_widgets.hpp"

#include <QFontInfo>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace tarnwick_iced::qt {

namespace {

// Qt's text layout breaks lines at the line separator, not at '\n'.
QString laid_text(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return out;
}

// The narrowest a label asks to be: a long word (a path, a fingerprint) is
// broken below that rather than widening the window.
constexpr int NARROWEST_IN_CHARACTERS = 16;

}  // namespace

TextLabel::TextLabel(QWidget* parent, qreal line_height) : QLabel(parent), line_height_(line_height) {
    setTextFormat(Qt::PlainText);  // data never becomes markup
    setWordWrap(true);
}

qreal TextLabel::line_pixels() const {
    const int pixels = QFontInfo(font()).pixelSize();
    return std::max(qreal(fontMetrics().height()), line_height_ * pixels);
}

qreal TextLabel::lay(QTextLayout& layout, qreal width) const {
    layout.setText(laid_text(text()));
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const qreal step = line_pixels();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y + (step - line.height()) / 2));
        y += step;
    }
    layout.endLayout();
    return std::max(y, step);
}

QSizeF TextLabel::natural() const {
    QTextLayout widest;
    lay(widest, 1e6);
    qreal line = 0;
    for (int i = 0; i < widest.lineCount(); ++i) line = std::max(line, widest.lineAt(i).naturalTextWidth());
    QTextLayout words;
    QTextOption option;
    words.setText(laid_text(text()));
    words.setFont(font());
    option.setWrapMode(QTextOption::WordWrap);
    words.setTextOption(option);
    qreal word = 0;
    words.beginLayout();
    for (QTextLine each = words.createLine(); each.isValid(); each = words.createLine()) {
        each.setLineWidth(0);
        word = std::max(word, each.naturalTextWidth());
    }
    words.endLayout();
    return {line, word};
}

int TextLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    QTextLayout layout;
    const qreal inner = width - margins.left() - margins.right();
    return int(std::ceil(lay(layout, inner))) + margins.top() + margins.bottom();
}

// The text's unwrapped width: a group that does not fill is as wide as its
// widest child up to the room it gets, so it is given this width or all of
// its room, and in both the height it asked for at its room is the height
// its lines take. (A narrower hint would let a group be placed narrower than
// the width its height was measured at, and wrapped lines would run over
// what follows.)
QSize TextLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    const int width = int(std::ceil(natural().width())) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

// The height is that of the unwrapped lines: layouts that know the width
// ask `heightForWidth` for the rest. The height at the narrowest width would
// be far more than the label takes at any width it is really given, and a
// group's minimum (the sum of its children's) would then stretch the page
// and spread the excess between its children as gaps.
QSize TextLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    const int cap = fontMetrics().averageCharWidth() * NARROWEST_IN_CHARACTERS;
    const QSizeF unwrapped = natural();
    const int width = std::min(int(std::ceil(unwrapped.height())), cap) + margins.left() + margins.right();
    return {width, heightForWidth(int(std::ceil(unwrapped.width())) + margins.left() + margins.right())};
}

void TextLabel::paintEvent(QPaintEvent*) {
    const QRect area = contentsRect();
    QTextLayout layout;
    const qreal height = lay(layout, area.width());
    const Qt::Alignment align = alignment();
    qreal top = area.top();
    if (align & Qt::AlignVCenter) top += std::max<qreal>(0, (area.height() - height) / 2);
    else if (align & Qt::AlignBottom) top += std::max<qreal>(0, area.height() - height);
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    for (int i = 0; i < layout.lineCount(); ++i) {
        QTextLine line = layout.lineAt(i);
        qreal left = area.left();
        const qreal free = area.width() - line.naturalTextWidth();
        if (align & Qt::AlignHCenter) left += free / 2;
        else if (align & Qt::AlignRight) left += free;
        line.draw(&painter, QPointF(left, top));
    }
}

MarkedButton::MarkedButton(QWidget* parent) : QPushButton(parent) {}

void MarkedButton::set_label(const QString& label, bool elide) {
    if (label == label_ && elide == elide_) return;
    label_ = label;
    elide_ = elide;
    // A push button never gets narrower than its label by default; a cut
    // label lets it.
    if (elide && sizePolicy().horizontalPolicy() == QSizePolicy::Minimum) {
        QSizePolicy policy = sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Preferred);
        setSizePolicy(policy);
    }
    show_label();
    updateGeometry();
}

void MarkedButton::show_label() {
    if (!elide_) {
        if (text() != label_) setText(label_);
        return;
    }
    QStyleOptionButton option;
    initStyleOption(&option);
    const int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    QString plain = label_;
    plain.replace(QLatin1String("&&"), QLatin1String("&"));
    QString shown = fontMetrics().elidedText(plain, Qt::ElideRight, std::max(room, 0));
    shown.replace(QLatin1Char('&'), QLatin1String("&&"));
    if (text() != shown) setText(shown);
}

QSize MarkedButton::sizeHint() const {
    if (!elide_ || text() == label_) return QPushButton::sizeHint();
    // The whole label's size, whatever part of it shows now.
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = label_;
    QString plain = label_;
    plain.replace(QLatin1String("&&"), QLatin1String("&"));
    const QSize content = fontMetrics().size(Qt::TextSingleLine, plain);
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
}

QSize MarkedButton::minimumSizeHint() const {
    const QSize whole = QPushButton::minimumSizeHint();
    if (!elide_) return whole;
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = QStringLiteral("M…");
    const QSize content = fontMetrics().size(Qt::TextSingleLine, option.text);
    return {style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this).width(), whole.height()};
}

void MarkedButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    if (elide_) show_label();
}

void MarkedButton::set_marks(std::vector<Mark> marks, int spacing) {
    if (marks == marks_ && spacing == spacing_) return;
    marks_ = std::move(marks);
    spacing_ = spacing;
    updateGeometry();
    update();
}

int marks_room(const std::vector<Mark>& marks, int spacing) {
    int width = 0;
    for (const auto& mark : marks) width += spacing + QFontMetrics(mark.font).horizontalAdvance(mark.text);
    return width;
}

QRect MarkedButton::marks_rect() const {
    if (marks_.empty()) return {};
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    // The label is centred in the contents, which leave the marks' room out.
    QString shown = text();
    shown.replace(QLatin1String("&&"), QLatin1String("&"));
    const int label = fontMetrics().horizontalAdvance(shown);
    const int left = contents.left() + (contents.width() + label) / 2;
    return {left, contents.top(), room(), contents.height()};
}

void MarkedButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (marks_.empty()) return;
    const QRect area = marks_rect();
    QPainter painter(this);
    int x = area.left();
    for (const auto& mark : marks_) {
        const int width = QFontMetrics(mark.font).horizontalAdvance(mark.text);
        x += spacing_;
        painter.setFont(mark.font);
        painter.setPen(mark.colour);
        painter.drawText(QRect(x, area.top(), width, area.height()), Qt::AlignLeft | Qt::AlignVCenter, mark.text);
        x += width;
    }
}

}  // namespace tarnwick_iced::qt
