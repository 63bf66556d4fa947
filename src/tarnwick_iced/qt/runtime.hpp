// The program's runtime on Qt Widgets: the main window, its tray item, the
// timers of the subscriptions, native file dialogs and the mailbox that
// background operations answer into.
//
// Everything runs on the main thread. Messages (clicks and typing, window
// events, timer ticks, the tray's channel, answers of operations) are queued
// and processed one at a time from the event loop, never from inside the
// signal that produced them: after each, `App::update`, the view under the
// interface language, the reconciler, the timers and the task's effects, in
// that order. Nothing is processed re-entrantly.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"
#include "tarnwick_iced/qt/reconciler.hpp"
#include "tarnwick_iced/app/runtime.hpp"

class QSocketNotifier;
class QSystemTrayIcon;
class QMenu;
class QAction;

namespace tarnwick_iced::qt {

class Window;

// A local date and time as the scheduler's tick carries it.
using LocalDateTime = decltype(app::msg::SchedulerTick::now);

struct Options {
    // The window's content, built from the App after every message.
    std::function<view::Node(const app::App&)> view;
    // Whether the desktop has a tray to put the item in; the system's answer
    // when not given.
    std::function<bool()> tray_available;
    // The local date and time a scheduler tick carries; the computer's clock
    // when not given.
    std::function<LocalDateTime()> local_now;
};

// The computer's local date and time now.
LocalDateTime local_now();

class QtRuntime final : public QObject, public app::Runtime {
    Q_OBJECT

public:
    // Drives `app`, which must outlive the runtime. Needs the application
    // object; main thread.
    QtRuntime(app::App& app, Options options);
    ~QtRuntime() override;

    // Draws the first view, starts the timers and carries out `boot` (the
    // task of `App::boot`); the window shows itself.
    void start(app::Task boot);

    void run(app::Task task) override;
    // Queues a message for the event loop; `from` is the widget binding that
    // sent it. Main thread.
    void send(app::Message message, std::shared_ptr<Binding> from = nullptr);
    // Where background operations answer: safe from any thread, also after
    // the runtime is gone (the message is dropped then).
    app::Post post() const;

    Window& window() { return *window_; }
    Reconciler& reconciler() { return *reconciler_; }
    QSystemTrayIcon* tray() const { return tray_; }
    bool exited() const { return exited_; }
    // Messages processed so far, and whether any wait.
    std::size_t processed() const { return processed_; }
    bool idle() const { return queue_.empty(); }

private:
    struct Entry {
        app::Message message;
        std::shared_ptr<Binding> from;
    };
    // Where the mailbox of background answers points; cleared when the
    // runtime goes.
    struct Inbox {
        std::mutex mutex;
        QtRuntime* runtime = nullptr;
    };

    void drain();
    void process(Entry entry);
    void render();
    void resubscribe();
    void sync_tray();
    void read_tray_channel();
    void perform(app::Effect& effect);
    void install_quit_hook();
    void exit_now();
    void translate_toolkit();

    app::App& app_;
    Options options_;
    std::shared_ptr<Inbox> inbox_;
    std::unique_ptr<Window> window_;
    std::unique_ptr<Reconciler> reconciler_;
    std::deque<Entry> queue_;
    bool draining_ = false;
    bool drain_posted_ = false;
    bool exited_ = false;
    bool hook_installed_ = false;
    std::size_t processed_ = 0;
    QTimer progress_;
    QTimer scheduler_;
    QTimer updates_;
    QTimer tray_channel_;
    QSocketNotifier* signals_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    QAction* open_action_ = nullptr;
    QAction* quit_action_ = nullptr;
    std::optional<app::Language> tray_language_;
    // The toolkit's own texts (file dialogs, standard buttons) in the
    // interface language.
    std::unique_ptr<QTranslator> toolkit_translator_;
    std::optional<app::Language> toolkit_language_;
};

}  // namespace tarnwick_iced::qt
