/*
 * Feeds messages from the window, timers, tray channel and background operations into one queue
 * and works through it in turns of the main event loop. Each message goes to the App; then the
 * tray item, the widgets and the timers are brought in line with its new state, and the effects of
 * the returned task are performed. These steps share the queue, the draining flags and the exit
 * flag; once the exit flag is set, nothing more is queued or performed. The constructor only wires
 * things up, and start() draws the first view before it carries out the boot task.
 */
#include "tarnwick_iced/qt/runtime.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <ctime>

#include "tarnwick_iced/qt/images.hpp"
#include "tarnwick_iced/qt/window.hpp"
#include "tarnwick_iced/system/quit.hpp"
#include "tarnwick_iced/system/tray.hpp"
#include "wick_core/i18n.hpp"

namespace tarnwick_iced::qt {

namespace i18n = wick_core::i18n;
namespace msg = app::msg;
namespace effect = app::effect;

LocalDateTime local_now() { return wick_desktop::backup_schedule::local_now(); }

QtRuntime::QtRuntime(app::App& app, Options options)
    : app_(app), options_(std::move(options)), inbox_(std::make_shared<Inbox>()) {
    // Missing tray and clock functions are filled in with the system's answers; a missing view is
    // left empty and render() copes with it.
    if (!options_.tray_available) options_.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!options_.local_now) options_.local_now = [] { return local_now(); };
    // post() hands out weak references to this inbox, so other threads reach the runtime only
    // while this pointer is set.
    inbox_->runtime = this;
    // The window comes first, because the reconciler draws into its content widget.
    window_ = std::make_unique<Window>([this](app::Message message) { send(std::move(message)); });
    reconciler_ = std::make_unique<Reconciler>(
        window_->content(), [this](app::Message message, std::shared_ptr<Binding> from) {
            send(std::move(message), std::move(from));
        });
    // Milliseconds: four ticks a second, one every five seconds, one a day. Only the intervals are
    // set here; resubscribe() starts and stops these three.
    progress_.setInterval(250);
    scheduler_.setInterval(5000);
    updates_.setInterval(24 * 60 * 60 * 1000);
    connect(&progress_, &QTimer::timeout, this, [this] { send(msg::ProgressTick{}); });
    connect(&scheduler_, &QTimer::timeout, this, [this] { send(msg::SchedulerTick{options_.local_now()}); });
    connect(&updates_, &QTimer::timeout, this, [this] { send(msg::CheckUpdates{}); });
    // The tray's menu, the quit hook and the termination signals all write
    // into the process-wide channel; it is read here between messages.
    tray_channel_.setInterval(100);
    connect(&tray_channel_, &QTimer::timeout, this, [this] { read_tray_channel(); });
}

QtRuntime::~QtRuntime() {
    {
        // Taking the lock waits for a post that is just queuing its call. Later posts find null
        // and drop their message.
        std::lock_guard lock(inbox_->mutex);
        inbox_->runtime = nullptr;
    }
    // The icon does not own its context menu, so both are deleted here, the icon first because it
    // refers to the menu.
    delete tray_;
    delete tray_menu_;
    // Goes before the window, whose content widget it points to.
    reconciler_.reset();
    window_.reset();
}

void QtRuntime::start(app::Task boot) {
    render();
    resubscribe();
    // Unlike the subscription timers, this one runs from here until exit_now(), whatever the App
    // subscribes to.
    tray_channel_.start();
    // Runs after the first render, so boot effects that look up a widget by id can find it.
    run(std::move(boot));
    window_->show();
}

app::Post QtRuntime::post() const {
    // A weak reference, so an operation that outlives the runtime does not keep the inbox alive.
    std::weak_ptr<Inbox> weak = inbox_;
    return [weak](app::Message message) {
        auto inbox = weak.lock();
        if (!inbox) return;
        // The box lets the queued lambda move the message out, although a lambda sees its own
        // captures as const.
        auto boxed = std::make_shared<app::Message>(std::move(message));
        // Held until the call is queued, so the destructor cannot get past its own lock while
        // `runtime` is in use here.
        std::lock_guard lock(inbox->mutex);
        if (!inbox->runtime) return;
        QtRuntime* runtime = inbox->runtime;
        // Queued to the main thread; dropped by Qt if the runtime is gone by then.
        QMetaObject::invokeMethod(
            runtime, [runtime, boxed] { runtime->send(std::move(*boxed)); }, Qt::QueuedConnection);
    };
}

void QtRuntime::send(app::Message message, std::shared_ptr<Binding> from) {
    if (exited_) return;
    // Counted up here and down in process(). With two keystrokes waiting the count is 2; the
    // render after the first sees 1, so the field keeps what was typed, and the render after the
    // second sees 0.
    if (from) ++from->in_flight;
    queue_.push_back(Entry{std::move(message), std::move(from)});
    // One posted drain serves all messages that arrive before it runs. During a drain nothing is
    // posted here, since drain() itself posts the next turn if messages remain.
    if (draining_ || drain_posted_) return;
    drain_posted_ = true;
    QMetaObject::invokeMethod(this, &QtRuntime::drain, Qt::QueuedConnection);
}

void QtRuntime::drain() {
    drain_posted_ = false;
    if (draining_) return;
    draining_ = true;
    // What waited when the loop came here; later messages get the next turn,
    // so painting and input are not starved.
    for (std::size_t count = queue_.size(); count > 0 && !queue_.empty() && !exited_; --count) {
        // Taken off the queue before processing, because processing may append messages or,
        // through exit_now(), clear the queue.
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        process(std::move(entry));
    }
    draining_ = false;
    // If three messages waited and the first queued a fourth, the three are handled in this turn
    // and the fourth is left for the drain posted here.
    if (!queue_.empty() && !exited_ && !drain_posted_) {
        drain_posted_ = true;
        QMetaObject::invokeMethod(this, &QtRuntime::drain, Qt::QueuedConnection);
    }
}

void QtRuntime::process(Entry entry) {
    // Counted down before the update, so the render below no longer treats this message as on its
    // way.
    if (entry.from) --entry.from->in_flight;
    app::Task task = app_.update(std::move(entry.message));
    // Refreshed after each update and before the effects run, so the quit rule works with the
    // App's latest answer.
    quit::BLOCKED.store(app_.quit_blocked(), std::memory_order_release);
    ++processed_;
    // Comes before render(), because it may clear the App's `tray` field and the view should
    // already show that.
    sync_tray();
    render();
    resubscribe();
    // Effects come last, so that a focus or scroll effect finds widgets the new tree has just
    // created.
    run(std::move(task));
}

// Qt's own translations, as the system ships them, for the interface
// language; English is the toolkit's own.
void QtRuntime::translate_toolkit() {
    if (toolkit_language_ == app_.language) return;
    // Noted before loading, so a translation that fails to load is not tried again on every
    // render.
    toolkit_language_ = app_.language;
    if (toolkit_translator_) {
        QCoreApplication::removeTranslator(toolkit_translator_.get());
        toolkit_translator_.reset();
    }
    if (!i18n::is_russian(app_.language)) return;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return;
    QCoreApplication::installTranslator(translator.get());
    // Installing does not pass ownership, so the member keeps the translator alive while Qt uses
    // it.
    toolkit_translator_ = std::move(translator);
}

void QtRuntime::render() {
    translate_toolkit();
    // The view is built inside the language scope, so texts it looks up come out in the App's
    // language. Without a view function the window holds an empty column.
    view::Node tree = options_.view ? i18n::with_language(app_.language, [&] { return options_.view(app_); })
                                    : view::column({});
    reconciler_->apply(tree);
}

void QtRuntime::resubscribe() {
    auto wanted = app_.subscription();
    for (auto [timer, on] : {std::pair{&progress_, wanted.progress_tick}, std::pair{&scheduler_, wanted.scheduler_tick},
                             std::pair{&updates_, wanted.update_check}}) {
        // A running timer is left alone, because start() would begin its interval anew: restarted
        // after every message, the daily timer might never fire. After exit no timer is started
        // again.
        if (on && !timer->isActive() && !exited_) timer->start();
        else if (!on && timer->isActive()) timer->stop();
    }
}

// The App asks for its status-bar item by holding `tray`; where the desktop
// has no tray the item cannot exist, and the App learns that by losing the
// field: closing the window then quits through the exit rule.
void QtRuntime::sync_tray() {
    if (!app_.tray) {
        // Hidden, not deleted, so the same icon and menu are used if the App asks for the item
        // again.
        if (tray_) tray_->hide();
        return;
    }
    if (!tray_) {
        if (!options_.tray_available()) {
            app_.tray.reset();
            return;
        }
        tray_menu_ = new QMenu;
        tray_menu_->setTitle(QStringLiteral("Пелко"));
        // The menu stands outside the window's style sheet.
        QFont menu_font = tray_menu_->font();
        menu_font.setPixelSize(13);
        tray_menu_->setFont(menu_font);
        // Both entries start without text; the language block at the end fills them in, as
        // `tray_language_` is empty at first.
        open_action_ = tray_menu_->addAction(QString());
        quit_action_ = tray_menu_->addAction(QString());
        connect(open_action_, &QAction::triggered, this, [this] {
            tray::send(tray::Request::ShowWindow);
            // Read at once, so the click does not wait for the next 100 ms poll.
            read_tray_channel();
        });
        connect(quit_action_, &QAction::triggered, this, [this] {
            tray::send(tray::Request::Quit);
            read_tray_channel();
        });
        tray_ = new QSystemTrayIcon(program_icon());
        tray_->setToolTip(QStringLiteral("Пелко"));
        tray_->setContextMenu(tray_menu_);
        // A plain click on the icon opens the window, as its first entry does;
        // the other button brings the menu.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Other reasons, such as the context-menu click, are left to Qt.
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
            tray::send(tray::Request::ShowWindow);
            read_tray_channel();
        });
    }
    if (!tray_->isVisible()) tray_->show();
    if (tray_language_ != app_.tray->language) {
        tray_language_ = app_.tray->language;
        i18n::with_language(*tray_language_, [&] {
            open_action_->setText(mnemonic_free(i18n::text("Открыть Пелко", "Open Пелко")));
            quit_action_->setText(mnemonic_free(i18n::text("Завершить работу", "Quit")));
        });
    }
}

void QtRuntime::read_tray_channel() {
    // Empties the channel in one go. The requests become queued messages, so calling this from a
    // menu's signal handler is fine; whatever is not ShowWindow counts as Quit.
    while (auto request = tray::receive()) {
        if (*request == tray::Request::ShowWindow) send(msg::ShowWindow{});
        else send(msg::Quit{});
    }
}

void QtRuntime::run(app::Task task) {
    for (auto& effect : task.effects) {
        // Checked before each effect, so those that follow an Exit in the same task are dropped.
        if (exited_) return;
        perform(effect);
    }
}

namespace {

QString file_filter(const effect::ShowDialog& dialog) {
    // A name "Archive" with the extensions "zip" and "tar" gives "Archive (*.zip *.tar)". If
    // either part is missing the result is empty, and perform() sets no filter.
    if (dialog.filter_name.empty() || dialog.extensions.empty()) return {};
    QStringList patterns;
    for (const auto& extension : dialog.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    return QString::fromStdString(dialog.filter_name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
           QLatin1Char(')');
}

}  // namespace

void QtRuntime::perform(app::Effect& effect) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, effect::Operation>) {
                e.start(post());
            } else if constexpr (std::is_same_v<E, effect::ScrollToTop>) {
                // The cast also yields null for a null widget, so an unknown id and a widget that
                // does not scroll are both passed over.
                if (auto* area = qobject_cast<QScrollArea*>(reconciler_->find(e.id))) {
                    area->verticalScrollBar()->setValue(0);
                    area->horizontalScrollBar()->setValue(0);
                }
            } else if constexpr (std::is_same_v<E, effect::Focus>) {
                if (QWidget* widget = reconciler_->find(e.id)) widget->setFocus(Qt::OtherFocusReason);
            } else if constexpr (std::is_same_v<E, effect::FocusNext>) {
                window_->focus_next(true);
            } else if constexpr (std::is_same_v<E, effect::FocusPrevious>) {
                window_->focus_next(false);
            } else if constexpr (std::is_same_v<E, effect::WriteClipboard>) {
                QGuiApplication::clipboard()->setText(QString::fromStdString(e.text));
            } else if constexpr (std::is_same_v<E, effect::SetWindowMode>) {
                if (e.mode == effect::WindowMode::Hidden) window_->hide();
                else window_->show();
            } else if constexpr (std::is_same_v<E, effect::Unminimize>) {
                // Clears only the minimized bit, so a maximized window comes back maximized.
                window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
                window_->show();
            } else if constexpr (std::is_same_v<E, effect::GainFocus>) {
                window_->raise();
                window_->activateWindow();
            } else if constexpr (std::is_same_v<E, effect::ShowDialog>) {
                // Opened without a nested event loop: the answer arrives as
                // a message like any other.
                auto* dialog = new QFileDialog(window_.get());
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                // Folders and picked paths are converted with the file-name encoding in both
                // directions, whereas the suggested file name is read as UTF-8.
                if (!e.start_folder.empty()) dialog->setDirectory(QFile::decodeName(QByteArray::fromStdString(e.start_folder)));
                switch (e.kind) {
                    case effect::ShowDialog::Kind::PickFile:
                        dialog->setFileMode(QFileDialog::ExistingFile);
                        dialog->setAcceptMode(QFileDialog::AcceptOpen);
                        break;
                    case effect::ShowDialog::Kind::PickFolder:
                        dialog->setFileMode(QFileDialog::Directory);
                        dialog->setOption(QFileDialog::ShowDirsOnly);
                        dialog->setAcceptMode(QFileDialog::AcceptOpen);
                        break;
                    case effect::ShowDialog::Kind::SaveFile:
                        dialog->setFileMode(QFileDialog::AnyFile);
                        dialog->setAcceptMode(QFileDialog::AcceptSave);
                        if (!e.default_name.empty()) dialog->selectFile(QString::fromStdString(e.default_name));
                        break;
                }
                if (QString filter = file_filter(e); !filter.isEmpty()) dialog->setNameFilter(filter);
                // Held by pointer: the slot is moved into Qt's slot object, and
                // GCC cannot follow a variant through that move.
                auto which = std::make_shared<const app::Dialog>(e.dialog);
                connect(dialog, &QFileDialog::finished, this, [this, dialog, which](int result) {
                    std::optional<std::string> path;
                    // Cancelling also ends here and sends the message with no path, so the App
                    // hears about either outcome.
                    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
                        path = QFile::encodeName(dialog->selectedFiles().front()).toStdString();
                    send(msg::FilePicked{*which, std::move(path)});
                });
                dialog->open();
            } else if constexpr (std::is_same_v<E, effect::InstallQuitHook>) {
                install_quit_hook();
            } else if constexpr (std::is_same_v<E, effect::Exit>) {
                exit_now();
            }
        },
        effect);
}

void QtRuntime::install_quit_hook() {
    // A second pass would add another notifier and connect the session handler twice.
    if (hook_installed_) return;
    hook_installed_ = true;
    signals_ = new QSocketNotifier(quit::install(), QSocketNotifier::Read, this);
    connect(signals_, &QSocketNotifier::activated, this, [this] {
        // A true answer ends the program at once; otherwise requests waiting in the channel are
        // passed on as messages.
        if (quit::handle_signals()) exit_now();
        else read_tray_channel();
    });
    // The session's log-out asks the same rule; a refusal cancels it where
    // the session manager lets the program interact.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        if (quit::should_terminate() == quit::Reply::Cancel && manager.allowsInteraction()) manager.cancel();
        read_tray_channel();
    });
}

void QtRuntime::exit_now() {
    if (exited_) return;
    // Set first: exit() below only asks the event loop to end, so code still running, such as the
    // loops in drain() and run(), needs this flag to stop.
    exited_ = true;
    queue_.clear();
    for (QTimer* timer : {&progress_, &scheduler_, &updates_, &tray_channel_}) timer->stop();
    if (tray_) tray_->hide();
    QCoreApplication::exit(0);
}

}  // namespace tarnwick_iced::qt
