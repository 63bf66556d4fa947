/*
 * Lays out the main window from the App's state. render() places the navigation beside the
 * content, or above it when compact(app) holds, and the content column stacks the scrolled page,
 * the settings notes and the status bar. Tabs only carry Navigate messages, so the page changes
 * when the App handles one and the window is rendered again.
 */
#include "tarnwick_iced/view/window_view.hpp"

#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "wick_desktop/jobs/overview.hpp"

namespace tarnwick_iced::view {

namespace {

// Whether `target`'s tab is highlighted on `page`: the Projects tab also on
// any project page, the Settings tab also on the version history.
bool active(const app::Page& target, const app::Page& page) {
    // An exact match comes first and is the only way the Tasks tab lights up; the cases below add
    // the pages that belong under a broader tab.
    if (target == page) return true;
    using P = app::Page;
    if (std::holds_alternative<P::Projects>(target.value)) return std::holds_alternative<P::Project>(page.value);
    if (std::holds_alternative<P::Settings>(target.value))
        return std::holds_alternative<P::VersionHistory>(page.value);
    return false;
}

Node brand() {
    return row(10, {image("logo").wide(Length::fixed(36)).high(Length::fixed(36)),
                    text(std::string(wick_core::i18n::DISPLAY_NAME)).bold().sized(22)})
        .aligned(Align::Center);
}

Node status_bar(const app::App& app) {
    std::uint64_t projects = 0, copies = 0, total = 0;
    if (app.overview) {
        projects = app.overview->profiles.size();
        copies = app.overview->snapshot_count;
        total = app.overview->total_bytes;
    }
    std::string state;
    Colour colour = palette::MUTED;
    // The order sets the priority: a busy text hides the live backup, and that hides a catalog
    // that is not open. "Done" is left for when none of them applies.
    if (app.busy) {
        state = *app.busy;
    } else if (app.live) {
        state = tr({"Копирование", "Backing up"});
        colour = palette::STRONG;
    } else if (!app.state) {
        // The opening failed: nothing is ready, and the note says why.
        state = tr({"Каталог недоступен", "Catalog unavailable"});
        colour = palette::ERROR;
    } else {
        state = tr({"Готово", "Done"});
    }
    auto mono = [](std::string content, Colour c) { return text(std::move(content)).mono().sized(11).tinted(c); };
    // Counts only from a catalog that was read: zeros before it would read
    // as projects that are gone.
    std::vector<Node> items;
    if (app.overview) {
        items.push_back(mono(trf({"Проектов: {}", "Projects · {}"}, projects), palette::MUTED));
        items.push_back(mono(trf({"Копий: {}", "Backups · {}"}, copies), palette::MUTED));
        items.push_back(mono(bytes(total), palette::MUTED));
    }
    items.push_back(space());
    items.push_back(mono(std::move(state), colour).keyed(STATE_LABEL));
    return footer(row(14, std::move(items)).aligned(Align::Center))
        .padded(Padding::pair(11, 20))
        .wide(Length::fill());
}

}  // namespace

Node tab(std::string label, const app::Page& target, const app::App& app, const char* id) {
    std::vector<Node> content;
    // The label is copied here and moved into the button further down, so the content has to be
    // built first.
    content.push_back(text(label).bold().sized(13));
    // The dot marks an available update, and only on the Settings tab.
    if (std::holds_alternative<app::Page::Settings>(target.value) &&
        std::holds_alternative<app::UpdateStatus::Available>(app.update_status.value))
        content.push_back(text("●").sized(9).tinted(palette::ACCENT));
    std::optional<Message> press;
    // Without a message the tab is inert, but it keeps its highlight, which depends on the page
    // alone.
    if (app.navigable()) press = app::msg::Navigate{target};
    Node node = button(std::move(label), std::move(press), id)
                    .bold()
                    .sized(13)
                    .padded(Padding::pair(10, 13))
                    .looks(active(target, app.page) ? Look::ActiveTab : Look::Tab);
    node.children.push_back(row(6, std::move(content)).aligned(Align::Center));
    return node;
}

Node navigation(const app::App& app, bool compact) {
    // Both layouts take the same three tabs from here, so a new tab added to this list appears in
    // each.
    auto tabs = [&] {
        std::vector<Node> made;
        made.push_back(tab(tr({"Проекты", "Projects"}), app::Page::projects(), app, TAB_PROJECTS));
        made.push_back(tab(tr({"Задачи", "Tasks"}), app::Page::tasks(), app, TAB_TASKS));
        made.push_back(tab(tr({"Настройки", "Settings"}), app::Page::settings(), app, TAB_SETTINGS));
        return made;
    };
    // The compact bar puts everything in one row and leaves out the rule and the version.
    if (compact) {
        std::vector<Node> items;
        items.push_back(brand());
        items.push_back(space());
        // The loop keeps the returned vector alive until it ends, so its nodes can be moved out.
        for (auto& made : tabs()) items.push_back(std::move(made));
        return navigation_surface(row(7, std::move(items)).aligned(Align::Center))
            .padded(Padding::pair(11, 16))
            .wide(Length::fill());
    }
    std::vector<Node> items;
    items.push_back(brand());
    items.push_back(rule());
    for (auto& made : tabs()) items.push_back(std::move(made).wide(Length::fill()));
    // Takes up the height left over, which holds the version at the bottom.
    items.push_back(space().high(Length::fill()));
    items.push_back(text("v" + std::string(wick_desktop::PROGRAM_VERSION)).mono().sized(11).tinted(palette::MUTED));
    return navigation_surface(column(14, std::move(items)).high(Length::fill()))
        .padded(Padding::pair(25, 15))
        .wide(Length::fixed(202))
        .high(Length::fill());
}

Node settings_notes(const app::App& app) {
    // The same side widths as the page padding in render(), so that the notes line up with the
    // page; change them together.
    const float side = compact(app) ? 19 : 28;
    return container(note_place(app, app::NoteTopic::Settings))
        .padded(Padding{8, side, 10, side})
        .wide(Length::fill())
        .keyed(SETTINGS_NOTES);
}

Node render(const app::App& app) {
    const bool narrow = compact(app);
    Node page = container(workspace_body(app)).padded(Padding::all(narrow ? 19 : 28)).wide(Length::fill());
    std::vector<Node> content_items;
    // Only the page scrolls. The notes and the status bar are added outside the scrollable and
    // stay in view however long the page is.
    content_items.push_back(scrollable(WORKSPACE_CONTENT, std::move(page)).wide(Length::fill()).high(Length::fill()));
    // Kept while Settings is shown, also under a panel opened from it: the
    // page's room does not change while the user is there.
    if (std::holds_alternative<app::Page::Settings>(app.page.value)) content_items.push_back(settings_notes(app));
    content_items.push_back(status_bar(app));
    Node content = column(0, std::move(content_items)).wide(Length::fill()).high(Length::fill());
    // The flag passed to navigation() must match the frame: its compact form fills the width of a
    // column, the other is a strip 202 wide that fills the height of a row.
    Node frame = narrow ? column(0, {navigation(app, true), std::move(content)})
                        : row(0, {navigation(app, false), std::move(content)});
    return stack({workspace(std::move(frame).wide(Length::fill()).high(Length::fill()))});
}

}  // namespace tarnwick_iced::view
