// The two widgets that draw the views' texts themselves: a label whose lines
// stand the palette's line height apart (Qt's style sheets cannot say it, and
// the text stays plain: it is laid out as characters, never as markup), and a
// button that shows coloured marks after its label (the update dot of a tab)
// while the label keeps the colours of the button's states. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <vector>

class QTextLayout;

namespace tarnwick_iced::qt {

// A wrapped plain-text label whose line boxes are `line_height` times the
// font's pixel size tall (never less than the font's own height), the glyphs
// centred in each. Words wrap at the width given; a word longer than the
// line is broken where it must. The text colour is the label's foreground,
// as the style sheet sets it; alignment is the label's.
class TextLabel final : public QLabel {
    Q_OBJECT

public:
    explicit TextLabel(QWidget* parent, qreal line_height);

    // One line's height in pixels for the current font.
    qreal line_pixels() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out at `width`; answers the height the lines take.
    qreal lay(QTextLayout& layout, qreal width) const;
    // The widest line and the widest unbreakable word, unwrapped.
    QSizeF natural() const;

    qreal line_height_;
};

// Something a button shows after its label in its own colour and size.
struct Mark {
    QString text;
    QColor colour;
    QFont font;
    bool operator==(const Mark&) const = default;
};
// The width marks need after a label, `spacing` before each.
int marks_room(const std::vector<Mark>& marks, int spacing);

// A push button with marks after its label. The marks need room to the right
// of the label: the style sheet adds `room()` to the button's right padding,
// so the label is centred in what is left and the marks follow it.
class MarkedButton final : public QPushButton {
    Q_OBJECT

public:
    explicit MarkedButton(QWidget* parent);

    // The marks, `spacing` pixels after the label and apart.
    void set_marks(std::vector<Mark> marks, int spacing);
    // The label (mnemonics escaped); with `elide` it is cut with "…" to the
    // width the button gets, which may be as little as a few letters.
    void set_label(const QString& label, bool elide);
    const QString& label() const { return label_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    const std::vector<Mark>& marks() const { return marks_; }
    // The width the marks need with their spacing; 0 without marks.
    int room() const { return marks_room(marks_, spacing_); }
    // Where the marks are drawn now, in the button's coordinates (for tests).
    QRect marks_rect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shows the label, cut to the contents' width when eliding.
    void show_label();

    QString label_;
    bool elide_ = false;
    std::vector<Mark> marks_;
    int spacing_ = 0;
};

}  // namespace tarnwick_iced::qt
