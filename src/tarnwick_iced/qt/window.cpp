/*
 * Turns Qt's close, show and resize events into messages for the App, while one child widget fills
 * the window and holds the view. The first show sets `opened_`, which gates the resize messages,
 * so the App gets no width before WindowOpened.
 */
#include "tarnwick_iced/qt/window.hpp"

#include <QCloseEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "tarnwick_iced/qt/images.hpp"
#include "tarnwick_iced/qt/style.hpp"

namespace tarnwick_iced::qt {

Window::Window(std::function<void(app::Message)> send) : send_(std::move(send)), content_(new QWidget(this)) {
    dress(*content_);
    setWindowTitle(QStringLiteral("Пелко"));
    setWindowIcon(program_icon());
    setMinimumSize(720, 550);
    resize(1180, 780);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
}

void Window::closeEvent(QCloseEvent* event) {
    // The App decides: the window stays until it answers.
    event->ignore();
    send_(app::msg::CloseRequested{MAIN_WINDOW});
}

void Window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (opened_) return;
    opened_ = true;
    send_(app::msg::WindowOpened{MAIN_WINDOW});
    // Resizes before the first show were not reported, so the starting width is sent here.
    send_(app::msg::WindowResized{float(width())});
}

void Window::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A change of height alone sends nothing.
    if (opened_ && event->size().width() != event->oldSize().width())
        send_(app::msg::WindowResized{float(event->size().width())});
}

}  // namespace tarnwick_iced::qt
