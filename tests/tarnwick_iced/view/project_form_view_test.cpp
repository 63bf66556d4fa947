// The project form and the folder browser as trees, drawn from the real form
// model: which inputs each kind shows, which are masked, which controls act.
#include "tarnwick_iced/view/project_form_view.hpp"

#include "tarnwick_iced/view/form_widgets.hpp"
#include "tarnwick_iced/view/project_list.hpp"
#include "support/web.hpp"
#include "tarnwick_iced/tree.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/web/crawl/preview.hpp"

namespace {

using namespace tarnwick_test;
namespace msg = app::msg;
namespace form_view = tarnwick_iced::form_view;
using form::Choice;
using form::Field;
using form::Flag;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;

struct FormWindow : Window {
    form::Form* form = &app.form.emplace();
    Node tree() const {
        return with_language(Language::English, [&] { return form_view::render(app, *form); });
    }
};

std::vector<std::string> input_ids(const Node& tree, bool secure) {
    std::vector<std::string> ids;
    for (auto* n : tree.all([&](const Node& n) { return n.kind == view::Kind::Input && n.secure == secure; }))
        ids.push_back(n->id);
    return ids;
}

std::string id(Field field) { return form_view::field_id(field); }

TEST(ProjectForm, MaskedInputsAndAnInertForm) {
    FormWindow w;
    w.form->flag(Flag::BasicAuth, true);
    w.form->flag(Flag::UseCookies, true);
    Node tree = w.tree();
    EXPECT_EQ(input_ids(tree, true), (std::vector<std::string>{id(Field::Secret), id(Field::Cookies)}));
    // A typed secret never passes through a plain string.
    for (auto* n : tree.all([](const Node& n) { return n.secure; })) {
        EXPECT_FALSE(n->on_input) << n->id;
        EXPECT_TRUE(n->on_secret) << n->id;
    }
    EXPECT_TRUE(node(tree, form_view::PROJECT_NAME));
    EXPECT_TRUE(sends<msg::SaveProject>(tree, form_view::SAVE_PROJECT));

    w.form->choose(Choice::Kind, "sftp");
    w.form->flag(Flag::Database, true);
    w.form->choose(Choice::Transport, "ssh");
    w.form->flag(Flag::UseSourceSsh, false);
    tree = w.tree();
    EXPECT_EQ(input_ids(tree, true),
              (std::vector<std::string>{id(Field::Secret), id(Field::DatabasePassword), id(Field::SshSecret)}));
    // The page body puts the form on the Projects page in place of the list.
    EXPECT_TRUE(node(view::projects(w.app, false), form_view::SAVE_PROJECT));

    // While a command runs every control is drawn and none acts.
    w.app.busy = "Saving";
    tree = w.tree();
    EXPECT_FALSE(tree.all([](const Node& n) { return n.kind == view::Kind::Input; }).empty());
    EXPECT_TRUE(tree.all([](const Node& n) { return n.enabled(); }).empty());
}

TEST(ProjectForm, SignInAndHostKeyBlocks) {
    FormWindow w;
    w.form->choose(Choice::Kind, "sftp");
    w.form->choose(Choice::SshMethod, "agent");
    Node tree = w.tree();
    EXPECT_FALSE(node(tree, id(Field::Secret)));
    EXPECT_TRUE(shows(tree, "SSH agent sign-in uses loaded keys. Run ssh-add -l in a terminal window to list them."));
    w.form->choose(Choice::SshMethod, "password");
    EXPECT_EQ(node(w.tree(), id(Field::Secret))->secret.view(), "");
    w.form->choose(Choice::SshMethod, "key");
    tree = w.tree();
    EXPECT_TRUE(node(tree, id(Field::PrivateKey)));
    EXPECT_TRUE(node(tree, "Choose file"));

    // "Get fingerprint" needs a server; the trust switch needs a pinned key.
    const std::string trust = "I verified the fingerprint and trust this host key";
    w.form->change(Field::Host, "   ");
    EXPECT_FALSE(acts(w.tree(), "Get fingerprint"));
    w.form->change(Field::Host, "files.example.com");
    tree = w.tree();
    EXPECT_TRUE(sends<msg::ReadFingerprint>(tree, "Get fingerprint"));
    EXPECT_FALSE(shows(tree, trust));
    // Unconfirmed: no browsing, no connection test, but saving is allowed.
    EXPECT_FALSE(acts(tree, form_view::BROWSE));
    EXPECT_FALSE(acts(tree, form_view::TEST_CONNECTION));
    EXPECT_TRUE(acts(tree, form_view::SAVE_PROJECT));
    w.form->set_pin(false, "SHA256:abc");
    tree = w.tree();
    EXPECT_TRUE(shows(tree, "SHA256:abc"));
    EXPECT_TRUE(shows(tree, trust));
    w.form->flag(Flag::TrustHostKey, true);
    tree = w.tree();
    EXPECT_TRUE(acts(tree, form_view::BROWSE));
    EXPECT_TRUE(acts(tree, form_view::TEST_CONNECTION));

    // Without a database the database's blocks are empty.
    EXPECT_TRUE(form_view::ssh_auth(*w.form, true, true).children.empty());
    EXPECT_TRUE(form_view::fingerprint(*w.form, true, true).children.empty());
}

TEST(ProjectForm, KindsAndDatabaseSetups) {
    FormWindow w;
    // A locked SFTP project says so over its row of types, which stays as it
    // was (nothing below moves when a test locks it) but does not act; a
    // locked local one can move.
    w.form->choose(Choice::Kind, "sftp");
    Node open = w.tree();
    w.form->profile.connection_locked = true;
    Node tree = w.tree();
    EXPECT_TRUE(shows(tree, "SSH / SFTP · type locked after the first successful connection"));
    for (const char* kind : {"http", "ftp", "ftps", "sftp", "database", "s3", "kubernetes"}) {
        const std::string id = form_view::option_id(Choice::Kind, kind);
        ASSERT_TRUE(node(tree, id)) << kind;
        EXPECT_FALSE(acts(tree, id)) << kind;
        EXPECT_EQ(node(tree, id)->look, node(open, id)->look) << kind;
    }
    w.form->profile.source.kind = "local";
    tree = w.tree();
    EXPECT_TRUE(node(tree, "FTPS"));
    EXPECT_FALSE(acts(tree, form_view::TEST_CONNECTION));
    EXPECT_FALSE(acts(tree, form_view::SAVE_PROJECT));
    EXPECT_TRUE(shows(tree, "Find earlier backups on the Backups tab. Choose a network source to create new backups."));
    w.form->profile.connection_locked = false;

    w.form->choose(Choice::Kind, "database");
    tree = w.tree();
    EXPECT_FALSE(node(tree, "Through an SSH tunnel"));
    EXPECT_TRUE(shows(tree, "Procedures and functions"));
    EXPECT_TRUE(node(tree, id(Field::ClientPath))) << "a direct dump runs here";
    w.form->choose(Choice::Engine, "postgresql");
    w.form->choose(Choice::Transport, "ssh-tunnel");
    tree = w.tree();
    EXPECT_TRUE(node(tree, "Through an SSH tunnel"));
    EXPECT_FALSE(shows(tree, "Procedures and functions"));
    // A tunnel shows both the local utility and the SSH server.
    EXPECT_TRUE(node(tree, id(Field::ClientPath)));
    EXPECT_TRUE(node(tree, id(Field::SshHost)));
    EXPECT_EQ(node(tree, id(Field::DatabasePort))->placeholder, "5432");

    // A web project's database settings are not drawn.
    w.form->choose(Choice::Kind, "http");
    w.form->profile.database = wick_core::database::DatabaseConfig{};
    EXPECT_FALSE(shows(w.tree(), "Database engine"));
}

TEST(ProjectForm, FolderBrowser) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
    };
    const Case cases[] = {{"/", std::nullopt},   {"/var", "/"},         {"/var/www/", "/var"},
                          {"docs", std::nullopt}, {"a/b", "a"},          {"///", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(form_view::parent(c.path), c.parent) << c.path;

    FormWindow w;
    w.app.browser = app::Browser{"/", {"var", "home"}, std::nullopt, "s", false};
    Node tree = w.tree();
    EXPECT_FALSE(node(tree, form_view::PROJECT_NAME)) << "the browser hides the form";
    EXPECT_FALSE(acts(tree, form_view::BROWSER_PARENT));
    auto* into = sends<msg::BrowseFolder>(tree, "var");
    ASSERT_TRUE(into);
    EXPECT_EQ(into->path, "/var");
    EXPECT_TRUE(acts(tree, form_view::BROWSER_CHOOSE));
    w.app.browser->error = "refused";
    tree = w.tree();
    EXPECT_FALSE(acts(tree, form_view::BROWSER_CHOOSE));
    auto* retry = sends<msg::BrowseFolder>(tree, form_view::BROWSER_RETRY);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->path, std::nullopt) << "retrying at the root asks for the start folder";
}

TEST(ProjectForm, CrawlPreviewPages) {
    FormWindow w;
    auto preview = std::make_shared<wick_core::web::Preview>();
    preview->issues.assign(5, wick_core::web::Issue{"https://example.com/broken", "HTTP 404"});
    preview->omissions.assign(10, wick_core::web::Issue{"https://example.com/skipped", "outside the crawl scope"});
    preview->omitted_count = 10;
    preview->pages.assign(80, "https://example.com/page");
    w.form->preview = preview;
    auto entries = [](const Node& tree) {
        return tree.all([](const Node& n) { return n.kind == view::Kind::Text && n.font == view::Font::Mono; }).size();
    };
    const std::size_t expected[] = {40, 40, 15};
    for (std::uint64_t page = 0; page < 3; ++page) {
        w.form->preview_offset = page;
        Node tree = w.tree();
        EXPECT_TRUE(shows(tree, std::to_string(page + 1) + " / 3"));
        EXPECT_EQ(entries(tree), expected[page]);
        EXPECT_EQ(acts(tree, form_view::PREVIEW_PREVIOUS), page > 0);
        EXPECT_EQ(acts(tree, form_view::PREVIEW_NEXT), page < 2);
    }
    w.form->preview_offset = 7;
    Node tree = w.tree();
    EXPECT_TRUE(shows(tree, "3 / 3"));
    EXPECT_TRUE(shows(tree, "Eligible: 80 · Skipped: 10 · Issues: 5"));

    // A running preview: its line and a Cancel that acts while everything else is inert.
    w.app.preview = app::Pending{wick_core::cancel::Cancellation(), "r"};
    w.app.busy = "Checking";
    tree = w.tree();
    EXPECT_TRUE(sends<msg::CancelPreview>(tree, form_view::PREVIEW_CANCEL));
    EXPECT_FALSE(node(tree, form_view::PREVIEW));
    EXPECT_EQ(tree.all([](const Node& n) { return n.enabled(); }).size(), 1u);
}

// The counts of a preview the crawler made of a site served by nginx.
TEST(ProjectForm, CrawlPreviewCountsWhatTheCrawlSkipped) {
    tarnwick_test::Nginx nginx({});
    struct Case {
        int outside;  // links out of the site on the start page
        std::string summary;
        bool first_500;
    };
    const Case cases[] = {{4, "Eligible: 1 · Skipped: 4 · Issues: 0", false},
                          {600, "Eligible: 1 · Skipped: 600 · Issues: 0", true}};
    for (const auto& c : cases) {
        std::string page = "<!doctype html><title>Start</title>";
        for (int i = 0; i < c.outside; ++i) page += "<a href=\"https://127.0.0.2/p" + std::to_string(i) + "\">out</a>";
        tarnwick_test::write_file(nginx.site() / "index.html", page);
        FormWindow w;
        w.form->preview = std::make_shared<const wick_core::web::Preview>(
            wick_core::web::preview_profile(nginx.url("/"), {}, wick_core::web::auth::HttpAuth{}));
        ASSERT_EQ(w.form->preview->omitted_count, static_cast<std::uint64_t>(c.outside));
        Node tree = w.tree();
        EXPECT_TRUE(shows(tree, c.summary)) << c.outside;
        EXPECT_EQ(shows(tree, "Showing up to 500 skipped links and 500 issues"), c.first_500) << c.outside;
    }
}

// A fingerprint read again that is not the key the saved project trusts says
// so beside the unticked box, in both languages, with the key trusted before.
TEST(ProjectForm, AReadFingerprintOtherThanTheTrustedKeySaysSo) {
    FormWindow w;
    wick_desktop::Profile saved = project("p2", "sftp");
    saved.source.host = "files.example.test";
    saved.source.port = 22;
    saved.source.username = "site";
    saved.source.host_key = "SHA256:trustedkeytrustedkeytrustedkeytrustedkey0";
    *w.form = form::Form::from_profile(saved);
    const std::string changed = form_view::flag_id(Flag::TrustHostKey);
    EXPECT_FALSE(node(w.tree(), "fingerprint-changed"));

    // The same key read again changes nothing.
    w.form->set_pin(false, saved.source.host_key);
    EXPECT_FALSE(node(w.tree(), "fingerprint-changed"));
    EXPECT_TRUE(w.form->trust_host_key);

    // The server answers with another key.
    w.form->set_pin(false, "SHA256:impostorimpostorimpostorimpostorimpostor0");
    EXPECT_FALSE(w.form->trust_host_key);
    Node english = w.tree();
    ASSERT_TRUE(node(english, "fingerprint-changed"));
    EXPECT_TRUE(shows(english, "This fingerprint differs from the key you trusted before. Trust it only after whoever "
                               "runs the server confirms the key was changed."));
    EXPECT_TRUE(shows(english, "Previous key: SHA256:trustedkeytrustedkeytrustedkeytrustedkey0"));
    EXPECT_TRUE(shows(english, "SHA256:impostorimpostorimpostorimpostorimpostor0"));
    EXPECT_FALSE(node(english, changed)->checked);
    Node russian = with_language(Language::Russian, [&] { return form_view::render(w.app, *w.form); });
    EXPECT_TRUE(shows(russian, "Этот отпечаток отличается от ключа, которому вы доверяли раньше. Доверяйте ему, только "
                               "если тот, кто обслуживает сервер, подтвердил смену ключа."));
    EXPECT_TRUE(shows(russian, "Прежний ключ: SHA256:trustedkeytrustedkeytrustedkeytrustedkey0"));

    // A new project has no key trusted before.
    *w.form = form::Form();
    w.form->choose(Choice::Kind, "sftp");
    w.form->set_pin(false, "SHA256:impostorimpostorimpostorimpostorimpostor0");
    EXPECT_FALSE(node(w.tree(), "fingerprint-changed"));
}

}  // namespace
