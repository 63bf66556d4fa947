// A layout that places its items left to right and wraps them onto the next
// line when the width runs out, as the row of connection kinds needs in a
// narrow window. Items keep their size hints; lines are as tall as their
// tallest item.
#pragma once

#include <QLayout>
#include <QList>

namespace tarnwick_iced::qt {

class FlowLayout final : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    // Moves the widget's item to `index` (clamped); nothing when absent.
    void move_widget(QWidget* widget, int index);
    void insert_widget(int index, QWidget* widget);

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the items out in `rect`; only measures when `apply` is false.
    // Answers the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
};

}  // namespace tarnwick_iced::qt
