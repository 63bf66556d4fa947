/*
 * Draws the project page: the form if one is open, otherwise the list of projects as a table or,
 * in compact layout, as cards. Both layouts are built from the same link, address, badge,
 * latest-backup and start-button parts, so a change to one of those shows in both. The data comes
 * from app.overview, which projects checks before either layout is built.
 */
#include "tarnwick_iced/view/project_list.hpp"

#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::view {

namespace {

Node connection_badge(const wick_desktop::Profile& project) {
    return badge(protocol(project), palette::TINT, palette::STRONG);
}

Node address_line(const wick_desktop::Profile& project) { return label(address(project), 12, palette::MUTED); }

// Reads app.overview without a check, so it may be called only once projects has found it set.
Node table(const app::App& app) {
    auto heading = [](std::string caption, Length width) {
        return text(std::move(caption)).mono().sized(10).tinted(palette::MUTED).wide(width);
    };
    std::vector<Node> lines;
    // Heading and rows are separate containers, so columns line up only while both use the same
    // widths (5 parts, 122, 4 parts, 126), the same gap of 12 and the same side padding of 15.
    // Change them together.
    lines.push_back(container(row(12, {heading(tr({"ПРОЕКТ", "PROJECT"}), Length::portion(5)),
                                       heading(tr({"ПОДКЛЮЧЕНИЕ", "CONNECTION"}), Length::fixed(122)),
                                       heading(tr({"ПОСЛЕДНЯЯ КОПИЯ", "LATEST BACKUP"}), Length::portion(4)),
                                       space().wide(Length::fixed(126))}))
                        .padded(Padding::pair(12, 15))
                        .surface(palette::NAVIGATION, std::nullopt)
                        .wide(Length::fill()));
    for (const auto& project : app.overview->profiles) {
        lines.push_back(rule());
        lines.push_back(
            container(row(12, {column(4, {project_link(app, project), address_line(project)}).wide(Length::portion(5)),
                               container(connection_badge(project)).wide(Length::fixed(122)),
                               latest(app, project.id).wide(Length::portion(4)),
                               container(start_button(app, project)).wide(Length::fixed(126))})
                          .aligned(Align::Center))
                .padded(Padding::pair(13, 15))
                .wide(Length::fill()));
    }
    // The column has no gap of its own; the rules and the row padding separate the projects.
    // Clipping keeps row content inside the frame.
    Node frame = footer(column(0, std::move(lines))).wide(Length::fill());
    frame.clip = true;
    return frame;
}

Node card(const app::App& app, const wick_desktop::Profile& project) {
    return panel(column(9, {row(10, {project_link(app, project), space(), connection_badge(project)})
                                .aligned(Align::Center),
                            address_line(project),
                            row(10, {latest(app, project.id), space(), start_button(app, project)})
                                .aligned(Align::Center)}));
}

}  // namespace

std::string project_link_id(const std::string& project_id) { return "project-" + project_id; }

// Without a message the button can't be pressed, so the name stays readable while the app isn't
// interactive.
Node project_link(const app::App& app, const wick_desktop::Profile& project) {
    std::optional<Message> press;
    if (app.interactive()) press = app::msg::Navigate{app::Page::project(project.id)};
    // A long name is cut to the room it gets, never pushing the row's
    // buttons out of the window; the whole name shows on hover.
    return button(project.name, std::move(press), project_link_id(project.id))
        .bold()
        .sized(15)
        .looks(Look::NameLink)
        .elided()
        .tipped(project.name);
}

// Returns the first snapshot of the project it meets and compares no dates, so the snapshots must
// be ordered newest first. A missing overview reads the same as no backups.
Node latest(const app::App& app, const std::string& project_id) {
    if (app.overview)
        for (const auto& copy : app.overview->snapshots)
            if (copy.profile_id == project_id)
                return column(4, {label(date(copy.created_at), 13),
                                  label(snapshot_summary(copy), 12, palette::MUTED)});
    return label(tr({"Копий пока нет", "No backups yet"}), 13, palette::MUTED);
}

// The order of the checks matters: an open form wins even before any state is loaded, and missing
// state gives a blank page instead of a false claim that there are no projects.
Node projects(const app::App& app, bool compact) {
    if (app.form) return form_view::render(app, *app.form);
    if (!app.state) return text("");
    if (!app.overview || app.overview->profiles.empty())
        return empty(tr({"Проектов пока нет", "No projects yet"}),
                     tr({"Добавьте подключение, чтобы создать первую копию.",
                         "Add a connection to create your first backup."}));
    std::vector<Node> items;
    if (compact)
        for (const auto& project : app.overview->profiles) items.push_back(card(app, project));
    else
        items.push_back(table(app));
    return column(12, std::move(items)).wide(Length::fill());
}

}  // namespace tarnwick_iced::view
