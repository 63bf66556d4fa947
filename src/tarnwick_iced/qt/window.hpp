// The main window: a plain top-level widget whose content the reconciler
// draws. Its events become messages: closing asks (the App hides the window
// or quits), the first show announces the window, resizes report the width
// the compact layout is chosen by.
#pragma once

#include <QWidget>
#include <functional>

#include "tarnwick_iced/app/message.hpp"

namespace tarnwick_iced::qt {

// The id the App knows the one window by.
inline constexpr app::WindowId MAIN_WINDOW = 1;

class Window final : public QWidget {
    Q_OBJECT

public:
    explicit Window(std::function<void(app::Message)> send);
    // Where the view is drawn.
    QWidget* content() const { return content_; }
    // Moves the keyboard focus along the focus chain.
    void focus_next(bool forward) { focusNextPrevChild(forward); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<void(app::Message)> send_;
    QWidget* content_;
    bool opened_ = false;
};

}  // namespace tarnwick_iced::qt
