/*
 * Wraps items into lines from left to right. One pass, arrange, serves both measuring for
 * heightForWidth and placing for setGeometry, so the height reported for a width matches what is
 * then laid out. Both walk the same item list, whose order is the order on screen; taking,
 * inserting and moving items invalidate the layout so that cached sizes are dropped.
 */
#include "tarnwick_iced/qt/flow_layout.hpp"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

namespace tarnwick_iced::qt {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items and takeAt hands each one over, so it is deleted here. Deleting a
// QWidgetItem leaves its widget alone.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return int(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

void FlowLayout::insert_widget(int index, QWidget* widget) {
    addChildWidget(widget);
    items_.insert(std::clamp(index, 0, int(items_.size())), new QWidgetItem(widget));
    invalidate();
}

void FlowLayout::move_widget(QWidget* widget, int index) {
    for (int i = 0; i < items_.size(); ++i) {
        if (items_[i]->widget() != widget) continue;
        QLayoutItem* item = items_.takeAt(i);
        // The clamp counts the list without the taken item: of three items, index 5 becomes 2, the
        // end.
        items_.insert(std::clamp(index, 0, int(items_.size())), item);
        invalidate();
        return;
    }
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    // Width and height may come from different items: 80x20 and 50x30 give 80x30 before margins.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins margins = contentsMargins();
    const QRect area = rect.adjusted(margins.left(), margins.top(), -margins.right(), -margins.bottom());
    int x = area.x();
    int y = area.y();
    int line = 0;
    for (QLayoutItem* item : items_) {
        if (item->widget() && item->widget()->isHidden()) continue;
        const QSize hint = item->sizeHint();
        // The first test keeps an item wider than the area from leaving an empty line above it.
        // QRect::right() is one less than x plus width, hence the + 1: in 100 pixels with a gap of
        // 6, two items of 47 just fit.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += line + gap_;
            line = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + gap_;
        line = std::max(line, hint.height());
    }
    return y + line - rect.y() + margins.bottom();
}

}  // namespace tarnwick_iced::qt
