#include "tarnwick_iced/view/status_view.hpp"

#include "wick_core/i18n.hpp"

namespace tarnwick_iced::view {

namespace {
Node with_id(Node node, const char* id) {
    node.id = id;
    return node;
}
}  // namespace

Node status(const app::App& app) {
    std::vector<Node> lines;
    if (app.busy) lines.push_back(with_id(text(*app.busy), BUSY_LABEL));
    if (auto recovery = app.recovery_status()) lines.push_back(with_id(text(*recovery), RECOVERY_STATUS));
    if (app.live) {
        // Stopping acts from the start of the backup, also while it still
        // waits for admission and has no job to show.
        std::vector<Node> backup;
        if (auto job = app.live_job(); job && job->second) {
            const auto& progress = *job->second;
            backup.push_back(text(std::string(wick_core::i18n::recorded(progress.phase))));
            double part = progress.total ? double(progress.done) / double(progress.total) : 0;
            backup.push_back(view::progress(part));
        }
        backup.push_back(button("", app::Message(app::msg::StopBackup{}), STOP_BACKUP));
        lines.push_back(row(std::move(backup)));
    }
    if (app.status) {
        Node note = with_id(text(app.status->text), STATUS_NOTE);
        note.checked = app.status->error;  // drawn in the error style
        lines.push_back(row({std::move(note), button("", app::Message(app::msg::DismissNote{}), DISMISS_NOTE)}));
    }
    return column(std::move(lines));
}

}  // namespace tarnwick_iced::view
