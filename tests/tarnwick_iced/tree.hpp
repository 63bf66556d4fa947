// Reading view trees in tests: nodes by widget id or label, whether a control
// acts, what it sends, and which texts a tree shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "tarnwick_iced/fakes.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_test {

namespace view = tarnwick_iced::view;
using view::Node;

// The node with this widget id or button label; null when absent.
inline const Node* node(const Node& tree, std::string_view key) { return tree.find(key); }

// Whether the control is drawn and acts.
inline bool acts(const Node& tree, std::string_view key) {
    const Node* found = tree.find(key);
    return found && found->enabled();
}

// The message a button sends, of type M; null when it sends none or another.
template <class M>
const M* sends(const Node& tree, std::string_view key) {
    const Node* found = tree.find(key);
    if (!found || !found->on_press) return nullptr;
    return std::get_if<M>(&*found->on_press);
}

// Every text shown: Text nodes and button and checkbox labels.
inline std::vector<std::string> shown(const Node& tree) {
    std::vector<std::string> out;
    for (const Node* n : tree.all([](const Node& n) {
             return n.kind == view::Kind::Text || n.kind == view::Kind::Button || n.kind == view::Kind::Checkbox;
         }))
        out.push_back(n->text);
    return out;
}

inline bool shows(const Node& tree, std::string_view text) {
    auto texts = shown(tree);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline wick_desktop::Profile project(std::string id, std::string kind = "http") {
    wick_desktop::Profile made;
    made.id = std::move(id);
    made.name = "site " + made.id;
    made.source.kind = std::move(kind);
    return made;
}

// An App with an open catalog, idle, its overview listing `projects`.
struct Window {
    CatalogFixture catalog;
    std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();
    app::App app{app::Context{services}};

    explicit Window(std::vector<wick_desktop::Profile> projects = {project("p1"), project("p2", "sftp")}) {
        app.state = catalog.state;
        app::Overview overview;
        overview.profiles = std::move(projects);
        app.overview = overview;
    }
    void start_backup() {
        app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                   std::make_shared<wick_desktop::Guarded<app::Live>>()};
    }
    void recovery_done() { catalog.state->recovery_complete = true; }
};

}  // namespace tarnwick_test
