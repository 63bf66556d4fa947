#include "tarnwick_iced/view/note_view.hpp"

#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::view {

namespace {

using P = app::Page;
using T = app::NoteTopic;

T place_of(T topic) { return topic == T::Form || topic == T::Settings ? topic : T::General; }

// Whether the note speaks of the operation and the project the window shows:
// an open panel shows only its own operation's note, a page only its
// project's.
bool speaks_here(const app::App& app, const app::Note& note) {
    if (app.leave_prompt) return false;
    if (app.project_transfer) return note.topic == T::Transfer;
    if (app.delete_target || app.backup_prompt) return false;
    if (app.prompt || app.inspection) return note.topic == T::Archive;
    if (app.log) return note.topic == T::Log;
    const std::string* here = app.page.project_id();
    auto of_here = [&] { return here ? note.project_id == *here : !note.project_id; };
    switch (note.topic) {
        case T::General: return true;
        case T::Project: return here && of_here();
        case T::Form: return app.form && of_here();
        case T::Backup: return std::holds_alternative<P::Tasks>(app.page.value) || (here && of_here());
        case T::Settings: return std::holds_alternative<P::Settings>(app.page.value);
        case T::Archive:
        case T::Transfer:
        case T::Log: return false;
    }
    return false;
}

}  // namespace

std::optional<Node> note_banner(const app::App& app, app::NoteTopic place) {
    if (!app.status || place_of(app.status->topic) != place || !speaks_here(app, *app.status)) return std::nullopt;
    const bool error = app.status->error;
    const bool warning = !error && app.status->warning;
    const Colour ink = error ? palette::ERROR : warning ? palette::AMBER : palette::STRONG;
    const Colour back = error ? palette::ERROR_BACK : warning ? palette::WARN_BACK : palette::TINT;
    const Colour edge = error ? palette::ERROR_EDGE : warning ? palette::AMBER : palette::SOFT_EDGE;
    std::vector<Node> line;
    // Never taller than its room, whatever its length: a note of more lines
    // than the room holds scrolls inside it, so nothing below moves and no
    // word is lost.
    line.push_back(kept_lines(NOTE_TEXT, label(app.status->text, 13, ink)));
    // Without a catalog the note is all that says why the page is empty: it stays.
    if (app.state) line.push_back(action_style(tr({"Закрыть", "Close"}), app::msg::DismissNote{}).keyed(NOTE_CLOSE));
    // As high as its empty room, with or without its button.
    line.push_back(space().wide(Length::fixed(0)).high(Length::fixed(NOTE_LINE)));
    return container(row(12, std::move(line)).aligned(Align::Center))
        .padded(Padding::pair(9, 12))
        .surface(back, edge)
        .wide(Length::fill())
        .keyed(NOTE_BANNER);
}

Node kept_lines(std::string id, Node text) {
    return scrollable(std::move(id), column({space().high(Length::fill()), std::move(text), space().high(Length::fill())}))
        .high(Length::fixed(NOTE_LINE))
        .wide(Length::fill());
}

Node in_note_box(Node line) {
    // Two pixels more for the note's border.
    return container(row(12, {std::move(line), space().wide(Length::fixed(0)).high(Length::fixed(NOTE_LINE + 2))})
                         .aligned(Align::Center))
        .padded(Padding::pair(9, 12))
        .wide(Length::fill());
}

Node note_place(const app::App& app, app::NoteTopic place) {
    if (auto note = note_banner(app, place)) return std::move(*note);
    return in_note_box(space()).keyed(note_place_id(place));
}

std::string note_place_id(app::NoteTopic place) {
    switch (place_of(place)) {
        case T::Form: return "form-note-place";
        case T::Settings: return "settings-note-place";
        default: return "note-place";
    }
}

}  // namespace tarnwick_iced::view
