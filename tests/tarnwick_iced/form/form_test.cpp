// The project form: what typing, switching and choosing do to it, and what it
// hands to the desktop services — round trips from a stored project through
// the form and back, and every message the conversion gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/form/form.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/auth.hpp"

namespace {

using tarnwick_iced::form::blank_database;
using tarnwick_iced::form::blank_source;
using tarnwick_iced::form::Choice;
using tarnwick_iced::form::Field;
using tarnwick_iced::form::Flag;
using tarnwick_iced::form::Form;
using wick_desktop::Profile;
namespace i18n = wick_core::i18n;

// One id serves all the stored-project fixtures, so a round trip has to hand back this exact value
// for the profile comparison to hold.
constexpr const char* ID = "0b6a4a5e-6f1e-4c55-9d0e-6c0f1f3b9a11";

// Every text of the form, by field number.
std::vector<std::string> texts(const Form& form) {
    std::vector<std::string> out;
    // The cast relies on the Field enumerators running from 0 to FIELD_COUNT - 1 without gaps. A
    // new field is covered as soon as FIELD_COUNT grows with it.
    for (std::size_t i = 0; i < tarnwick_iced::form::FIELD_COUNT; ++i)
        out.emplace_back(form.text(static_cast<Field>(i)));
    return out;
}

// The richest fixture: an SFTP source plus a database reached through a second SSH server, with
// values that differ from the blank ones where a lost field would otherwise go unseen, such as
// ports 2222 and 2200 against the default 22. Many tests below start from it and depend on its
// exact texts.
Profile sftp_project() {
    Profile profile{ID, "Shop", "", blank_source("sftp"), blank_database(), false};
    auto& source = profile.source;
    source.root = "/var/www";
    source.host = "shop.example.org";
    source.port = 2222;
    source.username = "deploy";
    // A stored fingerprint is what makes from_profile() open the form with trust_host_key already
    // set; HostKeyTrust depends on this one being non-empty.
    source.host_key = "SHA256:c291cmNlLWtleQ";
    source.auth = {"key", "/home/deploy/.ssh/id_ed25519"};
    source.parallel_downloads = 6;
    // The dereference is valid because the initializer above fills the optional with
    // blank_database().
    auto& database = *profile.database;
    database.transport = "ssh";
    database.username = "shop";
    database.name = "shop_db";
    database.max_megabytes = 100;
    database.timeout_minutes = 10;
    database.include_events = false;
    // Aggregate order is host, port, user, fingerprint, then the sign-in method with its key file.
    // The method is "password", so the key path stays empty.
    database.ssh = {"db.example.org", 2200, "admin", "SHA256:ZGF0YWJhc2Uta2V5", {"password", ""}};
    return profile;
}

// A web source without a database, which is the only shape that survives a round trip: prepare()
// drops a database from a web project.
Profile http_project() {
    Profile profile{ID, "Site", "", blank_source("http"), std::nullopt, false};
    auto& source = profile.source;
    // The scheme matters: basic_auth is switched on below, and prepare() refuses credentials with
    // a plain http start URL.
    source.root = "https://www.example.org/shop/";
    source.username = "reader";
    auto& http = source.http;
    http.max_pages = 50;
    http.max_depth = 2;
    http.max_megabytes = 100;
    http.parallel_downloads = 3;
    // The lists have two entries or one and no spaces inside an entry, because the form holds each
    // list as a single text and splits it at whitespace on the way back.
    http.additional_urls = {"https://www.example.org/blog/", "https://www.example.org/faq"};
    http.include_paths = {"/shop", "/blog"};
    http.exclude_paths = {"/shop/cart"};
    http.resource_types = {"text/css", "image/*"};
    http.basic_auth = true;
    http.use_sitemap = true;
    return profile;
}

Profile s3_project() {
    Profile profile{ID, "Bucket", "", blank_source("s3"), std::nullopt, false};
    // For S3 the general source fields take other roles: host carries the bucket name, which is
    // why emptying Field::Host later gives the bucket message.
    profile.source.host = "backups-bucket";
    profile.source.username = "AKIAEXAMPLEKEY";
    profile.source.root = "site/";
    profile.source.s3 = {"eu-central-1", "https://s3.example.com", true};
    return profile;
}

Profile ftps_project() {
    Profile profile{ID, "Files", "", blank_source("ftps"), std::nullopt, false};
    profile.source.root = "/htdocs";
    profile.source.host = "ftp.example.org";
    profile.source.username = "web";
    profile.source.ftp.ca_certificate = "/etc/ssl/ftp-ca.pem";
    profile.source.parallel_downloads = 2;
    return profile;
}

// The project has no files to fetch, only a database. Engine and port are set together because the
// blank database is MySQL on 3306, and writing to the record directly does not bring the matching
// port along.
Profile database_project() {
    Profile profile{ID, "Only the database", "", blank_source("database"), blank_database(), false};
    auto& database = *profile.database;
    database.engine = "postgresql";
    database.port = 5432;
    database.tls_mode = "disable";
    database.client_path = "/usr/bin/pg_dump";
    database.ca_certificate = "/etc/ssl/db-ca.pem";
    database.username = "app";
    database.name = "app";
    return profile;
}

}  // namespace

// Pins the defaults that later tests lean on. The texts for ports and database are filled in even
// though the project is a web one with no database, so the defaults are there before those parts
// of the form are used.
TEST(ProjectForm, NewFormStartsAsABlankWebProject) {
    Form form;
    EXPECT_EQ(form.profile.source.kind, "http");
    EXPECT_FALSE(form.profile.database);
    EXPECT_FALSE(form.saved);
    EXPECT_FALSE(form.trust_host_key);
    EXPECT_FALSE(form.trust_database_host_key);
    EXPECT_EQ(form.values.size(), tarnwick_iced::form::FIELD_COUNT);
    const std::pair<Field, const char*> expected[] = {
        {Field::Name, ""},          {Field::Url, ""},
        {Field::Port, "22"},        {Field::MaxPages, "200"},
        {Field::MaxDepth, "3"},     {Field::MaxMegabytes, "250"},
        {Field::ParallelDownloads, "4"}, {Field::AdditionalUrls, ""},
        {Field::CdnOrigins, ""},    {Field::DatabaseHost, "127.0.0.1"},
        {Field::DatabasePort, "3306"}, {Field::DumpMegabytes, "2048"},
        {Field::DumpTimeout, "30"}, {Field::SshPort, "22"},
    };
    // The cast to int gives the failure message a printable field number, as a scoped enum has no
    // stream output of its own.
    for (const auto& [field, text] : expected) EXPECT_EQ(form.text(field), text) << static_cast<int>(field);
}

// Runs each fixture through from_profile() and prepare() and expects an equal record. A field that
// either direction forgets shows up here, provided its fixture value differs from the blank one.
TEST(ProjectForm, StoredProjectsComeBackUnchangedThroughTheForm) {
    tarnwick_test::TempDir dir;
    // The kubeconfig has to be a real file, since prepare() rejects a path that does not exist.
    // The temporary folder lives until the end of the test, so the file outlasts the loop.
    const auto kubeconfig = dir.path() / "kubeconfig";
    tarnwick_test::write_file(kubeconfig, "apiVersion: v1\n");
    Profile cluster{ID, "Cluster", "", blank_source("kubernetes"), std::nullopt, false};
    cluster.source.root = kubeconfig.string();
    cluster.source.username = "production";
    cluster.source.host = "/usr/bin/kubectl";

    const Profile projects[] = {sftp_project(), http_project(), s3_project(), ftps_project(), database_project(), cluster};
    for (const Profile& stored : projects) {
        Form form = Form::from_profile(stored);
        ASSERT_TRUE(form.saved);
        tarnwick_iced::form::PreparedProject prepared;
        // error_in_english() gives "no error" when nothing is thrown. The assertion is fatal
        // because the checks after it would otherwise read a default-constructed result.
        ASSERT_EQ(tarnwick_test::error_in_english([&] { prepared = form.prepare(); }), "no error") << stored.source.kind;
        EXPECT_EQ(prepared.profile, stored) << stored.source.kind;
        // Nothing typed: every stored secret stays.
        EXPECT_FALSE(prepared.source_secret) << stored.source.kind;
        EXPECT_FALSE(prepared.database_password) << stored.source.kind;
        EXPECT_FALSE(prepared.database_ssh_secret) << stored.source.kind;
        // Record equality alone does not cover the texts on screen, so a second form is opened
        // from the result and compared field by field with the first.
        EXPECT_EQ(texts(Form::from_profile(prepared.profile)), texts(form)) << stored.source.kind;
    }
}

// Shows the clean-up between text and record: names and URLs are trimmed, numbers accept outer
// spaces and a leading plus, and lists are split at whitespace.
TEST(ProjectForm, TypedTextsReachTheProjectRecord) {
    Form form;
    form.change(Field::Name, "  My site ");
    form.change(Field::Url, " https://example.org/ ");
    // The spaces go first, then "+12" reads as 12.
    form.change(Field::MaxPages, " +12 ");
    // Newline, tab and space in a row count as one gap, and the trailing spaces add no empty
    // entry, so two URLs come out.
    form.change(Field::AdditionalUrls, "https://example.org/a\n\t https://example.org/b  ");
    // U+3000 is the ideographic space. It separates entries too, so splitting at ASCII whitespace
    // alone would leave one joined entry here.
    form.change(Field::ResourceTypes, "text/css\u3000image/png");
    Profile profile = form.prepare().profile;
    EXPECT_EQ(profile.name, "My site");
    EXPECT_EQ(profile.source.root, "https://example.org/");
    EXPECT_EQ(profile.source.http.max_pages, 12u);
    EXPECT_EQ(profile.source.http.additional_urls,
              (std::vector<std::string>{"https://example.org/a", "https://example.org/b"}));
    EXPECT_EQ(profile.source.http.resource_types, (std::vector<std::string>{"text/css", "image/png"}));
}

// A table of form edits, each followed by one conversion and the exact English message expected.
// Exact texts matter because the label tells the user which field to correct, and because they
// show which of several problems is reported first.
TEST(ProjectForm, ConversionMessages) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        const char* name;
        std::function<void(Form&)> edit;
        // Takes the form as const: preparing or reading the address for a fingerprint must not
        // alter what was typed.
        std::function<void(const Form&)> convert;
        std::string message;
    };
    auto sftp = [](Form& form) { form = Form::from_profile(sftp_project()); };
    auto prepare = [](const Form& form) { form.prepare(); };
    // The inner lambda copies the flag, since it runs long after this call has returned. True asks
    // for the database's SSH server, false for the source's.
    auto pin = [](bool database) { return [database](const Form& form) { form.host_for_pin(database); }; };
    // Builds an edit that types one text. The optional start step runs first, because loading a
    // stored project afterwards would overwrite the typed text. Without it the case works on a
    // blank web form. Everything is captured by value, as the edit outlives this call.
    auto typed = [](Field field, const char* text, std::function<void(Form&)> start = {}) {
        return [=](Form& form) {
            if (start) start(form);
            form.change(field, text);
        };
    };
    // Two stages can refuse a number. Text that does not parse or fit names its field: "70000"
    // exceeds the 16-bit 65535, and 18446744073709551616 is one past the 64-bit limit. A number
    // that parses but is out of bounds, such as 17 parallel downloads, gets a message about the
    // range. The web cases with unreadable numbers leave the start URL empty, which shows that
    // parsing is reported before the URL is judged; the range case therefore types a valid URL
    // first.
    const Case cases[] = {
        {"port with spaces and a plus", typed(Field::Port, " +22 ", sftp), prepare, "no error"},
        {"port with a letter", typed(Field::Port, "22a", sftp), prepare, "Check the “Server port” field"},
        {"negative port", typed(Field::Port, "-1", sftp), prepare, "Check the “Server port” field"},
        {"empty port", typed(Field::Port, "", sftp), prepare, "Check the “Server port” field"},
        {"lone plus", typed(Field::Port, "+", sftp), prepare, "Check the “Server port” field"},
        {"port over 16 bits", typed(Field::Port, "70000", sftp), prepare, "Check the “Server port” field"},
        {"inner space", typed(Field::Port, "2 2", sftp), prepare, "Check the “Server port” field"},
        {"parallel downloads", typed(Field::ParallelDownloads, "many", sftp), prepare,
         "Check the “Parallel downloads” field"},
        {"parallel downloads out of range", typed(Field::ParallelDownloads, "17", sftp), prepare,
         "Set between 1 and 16 parallel downloads"},
        {"database port", typed(Field::DatabasePort, "db", sftp), prepare, "Check the “Database port” field"},
        {"dump size", typed(Field::DumpMegabytes, "1e3", sftp), prepare, "Check the “Maximum dump size” field"},
        {"dump timeout", typed(Field::DumpTimeout, "18446744073709551616", sftp), prepare,
         "Check the “Dump timeout” field"},
        {"dump timeout at the 64-bit limit", typed(Field::DumpTimeout, "18446744073709551615", sftp), prepare, "no error"},
        {"database SSH port when saving", typed(Field::SshPort, "x", sftp), prepare,
         "Check the “Database SSH port” field"},
        {"page limit", typed(Field::MaxPages, "lots"), prepare, "Check the “Page limit” field"},
        {"link depth", typed(Field::MaxDepth, "-"), prepare, "Check the “Link depth” field"},
        {"download size", typed(Field::MaxMegabytes, ""), prepare, "Check the “Download size” field"},
        {"page limit out of range", typed(Field::MaxPages, "0", [](Form& f) { f.change(Field::Url, "https://example.org/"); }),
         prepare, "Set an HTTP page limit between 1 and 1000"},
        {"credentials need HTTPS",
         typed(Field::Url, "http://example.org/", [](Form& f) { f.flag(Flag::BasicAuth, true); }), prepare,
         "Use an HTTPS start URL for HTTP Basic and cookies"},
        {"bucket missing", typed(Field::Host, "", [](Form& f) { f = Form::from_profile(s3_project()); }), prepare,
         "Enter the name of a general purpose S3 bucket"},
        {"kubeconfig missing",
         [](Form& f) {
             // The kind is chosen before anything is typed, because a switch swaps in the source
             // texts of the new kind and would put earlier ones away with the web draft.
             f.choose(Choice::Kind, "kubernetes");
             f.change(Field::Folder, "/nonexistent/kubeconfig");
         },
         prepare, "Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path"},
        // The cluster's own rules: a kubectl that is not there, a context
        // with a C1 control character.
        {"kubectl missing",
         [](Form& f) {
             f.choose(Choice::Kind, "kubernetes");
             // Any existing file gets past the kubeconfig check, as prepare() does not object to
             // its contents. That lets the case reach the kubectl rule.
             f.change(Field::Folder, "/etc/passwd");
             f.change(Field::Username, "dev");
             f.change(Field::Host, "/nonexistent/kubectl");
         },
         prepare, "Укажите абсолютный путь к kubectl / Select an absolute kubectl path"},
        {"context with a C1 control",
         [](Form& f) {
             f.choose(Choice::Kind, "kubernetes");
             f.change(Field::Folder, "/etc/passwd");
             // The bytes C2 85 are valid UTF-8 for U+0085, so the context is neither empty nor
             // badly encoded; it is refused for the control character itself.
             f.change(Field::Username, "d\xc2\x85v");
         },
         prepare, "Укажите имя контекста Kubernetes / Enter a Kubernetes context"},
        {"SSH server missing for a fingerprint", typed(Field::Host, " ", sftp), pin(false), "Enter the SSH server"},
        {"host before port", [&](Form& f) { sftp(f); f.change(Field::Host, ""); f.change(Field::Port, "x"); },
         pin(false), "Enter the SSH server"},
        {"fingerprint port", typed(Field::Port, "x", sftp), pin(false), "Check the “SSH port” field"},
        {"fingerprint port zero", typed(Field::Port, "0", sftp), pin(false), "The SSH port must be between 1 and 65535"},
        {"database fingerprint port zero", typed(Field::SshPort, "00", sftp), pin(true),
         "The SSH port must be between 1 and 65535"},
        {"database SSH server missing", typed(Field::SshHost, "", sftp), pin(true), "Enter the SSH server"},
    };
    // Each case gets its own blank form, so no edit, stash or trust flag leaks into the next one.
    // The fingerprint cases among them settle an order as well: with both host and port bad, the
    // missing server is reported first, and a host of one space counts as missing.
    for (const auto& c : cases) {
        Form form;
        c.edit(form);
        EXPECT_EQ(tarnwick_test::error_in_english([&] { c.convert(form); }), c.message) << c.name;
    }
    // The same messages in Russian.
    Form form = Form::from_profile(sftp_project());
    // One bad text, two labels: prepare() calls the field the server port, while host_for_pin()
    // calls it the SSH port. Outside an English scope the messages come out in Russian.
    form.change(Field::Port, "x");
    try {
        form.prepare();
        // Reached only if nothing was thrown. ADD_FAILURE() records the failure without leaving
        // the test, so the second conversion is still tried.
        ADD_FAILURE() << "a bad port passed";
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Проверьте поле «Порт сервера»");
    }
    try {
        form.host_for_pin(false);
        ADD_FAILURE() << "a bad port passed";
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Проверьте поле «Порт SSH»");
    }
}

// Checks how a typed key path becomes a file path: a leading "~/" is replaced by the home folder,
// and other forms pass through as typed. HOME is replaced for the duration, which affects the
// whole process.
TEST(ProjectForm, KeyFilePaths) {
    const char* saved_home = std::getenv("HOME");
    // The value is copied at once because a later setenv() may invalidate the pointer that
    // getenv() returned.
    const std::string previous = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/tester", 1);
    // In the second case the extra slash after "~/" is swallowed, so the result does not become an
    // absolute path of its own that loses the home folder. "~user" is not looked up.
    const std::pair<const char*, const char*> cases[] = {
        {"~/.ssh/id_ed25519", "/home/tester/.ssh/id_ed25519"},
        {"~//.ssh/id_ed25519", "/home/tester/.ssh/id_ed25519"},
        {"~user/key", "~user/key"},
        {"./key", "./key"},
        {" /abs/key ", " /abs/key "},  // not trimmed
        {"", ""},
    };
    Form form;
    for (const auto& [typed, path] : cases) {
        form.put(Field::PrivateKey, typed);
        EXPECT_EQ(form.ssh_key_path(Field::PrivateKey), path) << typed;
    }
    // A home folder whose name is not UTF-8 cannot make a usable path.
    ::setenv("HOME", "/home/\xff", 1);
    form.put(Field::PrivateKey, "~/key");
    // The byte FF cannot occur in UTF-8. The failure comes from the home folder, not the typed
    // text, yet the user is told to give an absolute path, which needs no home folder.
    EXPECT_EQ(tarnwick_test::error_in_english([&] { form.ssh_key_path(Field::PrivateKey); }),
              "Choose an SSH private key file or enter its absolute path");
    // Here the old pointer serves only as a flag for whether HOME was set at all; the value comes
    // from the copy. The checks above are non-fatal, so a failed one still reaches this restore.
    if (saved_home)
        ::setenv("HOME", previous.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// A fingerprint belongs to one address. These steps follow it through a change of address, a new
// reading and the user's confirmation, with the source and the database's SSH server keeping
// separate trust flags.
TEST(ProjectForm, HostKeyTrust) {
    Form form = Form::from_profile(sftp_project());
    EXPECT_TRUE(form.trust_host_key);
    EXPECT_TRUE(form.trust_database_host_key);
    form.change(Field::Host, "shop.example.org");  // the same text changes nothing
    EXPECT_TRUE(form.trust_host_key);
    EXPECT_EQ(form.profile.source.host_key, "SHA256:c291cmNlLWtleQ");
    // A different host drops both the confirmation and the fingerprint, as the old one says
    // nothing about the new server.
    form.change(Field::Host, "other.example.org");
    EXPECT_FALSE(form.trust_host_key);
    EXPECT_EQ(form.profile.source.host_key, "");

    // A fingerprint read but not confirmed is never saved.
    form.set_pin(false, "SHA256:bmV3LWtleQ");
    // set_pin() keeps the reading in the form, but prepare() writes an empty fingerprint while the
    // trust flag is off.
    EXPECT_EQ(form.prepare().profile.source.host_key, "");
    form.flag(Flag::TrustHostKey, true);
    form.set_pin(false, "SHA256:bmV3LWtleQ");  // read again: stays confirmed
    EXPECT_TRUE(form.trust_host_key);
    EXPECT_EQ(form.prepare().profile.source.host_key, "SHA256:bmV3LWtleQ");

    // The stored port was 2200, so this is a real change, and the port counts as part of the
    // address just as the host does.
    form.change(Field::SshPort, "22");
    EXPECT_FALSE(form.trust_database_host_key);
    EXPECT_EQ(form.profile.database->ssh.host_key, "");
    form.set_pin(true, "SHA256:ZGI");
    EXPECT_FALSE(form.trust_database_host_key);
    EXPECT_EQ(form.prepare().profile.database->ssh.host_key, "");
}

// Each source kind has its own draft: choosing another kind stashes the current texts and flags
// and brings back the draft of the new kind, or blanks. The project name sits outside the drafts
// and stays put.
TEST(ProjectForm, KindSwitchesKeepWhatWasTyped) {
    Form form;
    form.change(Field::Name, "Shop");
    form.change(Field::Url, "https://example.org/");
    form.change(Field::MaxPages, "77");
    form.flag(Flag::UseCookies, true);
    form.change(Field::Cookies, "session=1");
    form.choose(Choice::Kind, "sftp");
    // SFTP has not been used yet, so its texts start blank with the default port.
    EXPECT_EQ(form.text(Field::Url), "");
    EXPECT_EQ(form.text(Field::Cookies), "");
    EXPECT_EQ(form.text(Field::Port), "22");
    EXPECT_EQ(form.text(Field::Name), "Shop");
    form.change(Field::Host, "files.example.org");
    form.choose(Choice::Kind, "http");
    EXPECT_EQ(form.text(Field::Url), "https://example.org/");
    EXPECT_EQ(form.text(Field::MaxPages), "77");
    EXPECT_EQ(form.text(Field::Cookies), "session=1");
    EXPECT_TRUE(form.profile.source.http.use_cookies);
    EXPECT_EQ(form.text(Field::Name), "Shop");
    // Restoring takes the draft out of the map, so the kind on screen has its only copy in the
    // live form and no stale one can come back later.
    EXPECT_FALSE(form.source_drafts.contains("http"));
    form.choose(Choice::Kind, "sftp");
    EXPECT_EQ(form.text(Field::Host), "files.example.org");

    form.choose(Choice::Kind, "database");
    // Choosing the database kind creates the database it needs, with the default engine and a
    // direct connection.
    ASSERT_TRUE(form.profile.database);
    EXPECT_EQ(form.profile.database->engine, "mysql");
    EXPECT_EQ(form.profile.database->transport, "direct");
    form.choose(Choice::Kind, "s3");
    // The database that came with the previous kind goes away again, so an S3 project is not saved
    // with one nobody asked for.
    EXPECT_FALSE(form.profile.database);
    EXPECT_EQ(form.profile.source.s3.region, "us-east-1");
    EXPECT_EQ(form.text(Field::Region), "us-east-1");
    EXPECT_EQ(form.text(Field::Port), "22");
    form.choose(Choice::Kind, "ftp");
    // Ports follow the kind when there is no draft to restore: 21 for FTP, against 22 above.
    EXPECT_EQ(form.text(Field::Port), "21");
}

TEST(ProjectForm, LockedConnectionKinds) {
    Profile locked = sftp_project();
    locked.connection_locked = true;
    Form form = Form::from_profile(locked);
    // The choice is ignored without an error, and the stored kind stays.
    form.choose(Choice::Kind, "ftp");
    EXPECT_EQ(form.profile.source.kind, "sftp");

    // The last initializer sets connection_locked. A locked project of the "local" kind is the
    // exception: it may move to another kind, and the move also lifts the lock.
    Profile old{ID, "Old", "", blank_source("local"), std::nullopt, true};
    old.source.root = "/srv/site";
    form = Form::from_profile(old);
    form.choose(Choice::Kind, "sftp");
    EXPECT_EQ(form.profile.source.kind, "sftp");
    EXPECT_FALSE(form.profile.connection_locked);
}

// Database set-ups are stashed per pair of engine and transport. The test walks through several
// pairs and checks what carries over, what comes back from a stash and what starts blank.
TEST(ProjectForm, DatabaseSetups) {
    Form form = Form::from_profile(sftp_project());
    form.choose(Choice::Transport, "ssh-tunnel");
    EXPECT_TRUE(form.profile.database->use_source_ssh);  // a fresh tunnel from an SFTP project
    form.choose(Choice::Engine, "mysql");  // only PostgreSQL tunnels
    // The tunnel is not available for MySQL, so the engine change also moves the transport back to
    // "direct".
    EXPECT_EQ(form.profile.database->transport, "direct");

    // PostgreSQL between the SSH server and the tunnel keeps everything typed.
    form.choose(Choice::Engine, "postgresql");
    // The new engine brings its own default port, 5432 in place of 3306.
    EXPECT_EQ(form.text(Field::DatabasePort), "5432");
    form.choose(Choice::Transport, "ssh");
    form.change(Field::DatabaseHost, "10.0.0.5");
    form.change(Field::DatabaseUser, "pg");
    form.change(Field::DatabasePassword, "pg-secret");
    form.change(Field::SshSecret, "ssh-secret");
    form.choose(Choice::Transport, "ssh-tunnel");
    EXPECT_EQ(form.profile.database->transport, "ssh-tunnel");
    EXPECT_EQ(form.text(Field::DatabaseHost), "10.0.0.5");
    EXPECT_EQ(form.text(Field::DatabaseUser), "pg");
    EXPECT_EQ(form.text(Field::DatabasePassword), "pg-secret");
    EXPECT_EQ(form.text(Field::SshSecret), "ssh-secret");

    // Going back to a set-up used before restores its stash.
    form.choose(Choice::Engine, "mysql");
    EXPECT_EQ(form.profile.database->transport, "direct");
    EXPECT_EQ(form.text(Field::DatabaseHost), "127.0.0.1");
    form.choose(Choice::Transport, "ssh");
    EXPECT_EQ(form.text(Field::DatabaseUser), "shop");
    EXPECT_EQ(form.text(Field::SshHost), "db.example.org");
    // Trust is part of the stash: the stored fingerprint was confirmed for db.example.org, and
    // that server is back on screen.
    EXPECT_TRUE(form.trust_database_host_key);
    form.choose(Choice::Engine, "postgresql");
    form.choose(Choice::Transport, "ssh-tunnel");
    EXPECT_EQ(form.text(Field::DatabaseHost), "10.0.0.5");
    EXPECT_EQ(form.text(Field::DatabasePassword), "pg-secret");
    // As with source kinds, the set-up just left is stashed and the one now shown has been taken
    // out of the map.
    EXPECT_TRUE(form.database_drafts.contains({"mysql", "ssh"}));
    EXPECT_FALSE(form.database_drafts.contains({"postgresql", "ssh-tunnel"}));

    // A set-up never used before starts blank.
    Form fresh;
    fresh.flag(Flag::Database, true);
    fresh.change(Field::DatabaseHost, "typed.example.org");
    fresh.choose(Choice::Transport, "ssh");
    // The lambda is called on the spot to build the expected record. Comparing the whole database,
    // and not just the transport, proves that the host typed under "direct" left no trace.
    EXPECT_EQ(*fresh.profile.database, [] {
        auto database = blank_database();
        database.transport = "ssh";
        return database;
    }());
    // The texts live beside the record, so they are checked separately for having gone back to
    // their defaults.
    EXPECT_EQ(fresh.text(Field::DatabasePort), "3306");
    EXPECT_EQ(fresh.text(Field::DatabaseHost), "127.0.0.1");

    // Removing the database drops the stashes; flags need a database.
    form.flag(Flag::Database, false);
    EXPECT_TRUE(form.database_drafts.empty());
    // With no database these two flags do nothing and are not remembered: after the database is
    // added again below, include_routines is back at its default of true.
    form.flag(Flag::IncludeRoutines, false);
    form.flag(Flag::UseSourceSsh, true);
    EXPECT_FALSE(form.profile.database);
    form.flag(Flag::Database, true);
    EXPECT_TRUE(form.profile.database->use_source_ssh);  // an SFTP source
    EXPECT_TRUE(form.profile.database->include_routines);
}

// A typed secret belongs to an account and a sign-in method. Changing either clears it, and the
// hint about keeping the saved secret goes too, since the saved one would no longer match.
TEST(ProjectForm, SecretsClearedWhenTheyNoLongerFit) {
    Form form = Form::from_profile(s3_project());
    form.change(Field::Secret, "wJalrXUtnFEMI");
    // Names are compared after trimming, so added spaces do not count as another account.
    form.change(Field::Username, "  AKIAEXAMPLEKEY ");
    EXPECT_EQ(form.text(Field::Secret), "wJalrXUtnFEMI");
    EXPECT_TRUE(form.source_secret_hint());
    form.change(Field::Username, "AKIAOTHERKEY");
    EXPECT_EQ(form.text(Field::Secret), "");
    EXPECT_FALSE(form.source_secret_hint());

    form = Form::from_profile(sftp_project());
    form.change(Field::Secret, "passphrase");
    form.choose(Choice::SshMethod, "key");  // already in force
    EXPECT_EQ(form.text(Field::Secret), "passphrase");
    // The hint is fetched inside the scope because its wording depends on the language in force
    // there.
    EXPECT_EQ(i18n::with_language(i18n::Language::English, [&] { return *form.source_secret_hint(); }),
              "Leave blank to keep the saved password");
    form.choose(Choice::SshMethod, "agent");
    EXPECT_EQ(form.text(Field::Secret), "");
    EXPECT_FALSE(form.source_secret_hint());
    form.change(Field::SshSecret, "db-ssh");
    form.choose(Choice::DatabaseSshMethod, "key");
    // The database's SSH sign-in was "password" in the fixture, so "key" is a real change and
    // clears its own secret.
    EXPECT_EQ(form.text(Field::SshSecret), "");
    // A form that was not opened from a stored project has no saved secret to keep, hence no hint.
    EXPECT_FALSE(Form().source_secret_hint());
}

// An absent secret in the prepared project means "keep what is stored", while a present one, even
// empty, replaces it. These steps check which of the two is handed over in each situation.
TEST(ProjectForm, WhichSecretsAreHandedOver) {
    // Web: Basic and cookies off hand nothing over; on, the typed draft.
    Form web = Form::from_profile(http_project());
    web.flag(Flag::BasicAuth, false);
    web.change(Field::Secret, "basic-password");
    EXPECT_FALSE(web.prepare().source_secret);
    web.flag(Flag::BasicAuth, true);
    auto secret = web.prepare().source_secret;
    ASSERT_TRUE(secret);
    // For web projects the single secret packs the password and the cookies together, so it is
    // decoded before comparing. Cookies are switched off here and must be absent, not empty.
    auto draft = wick_core::web::auth::HttpSecrets::decode(secret->view());
    ASSERT_TRUE(draft.password);
    EXPECT_EQ(draft.password->view(), "basic-password");
    EXPECT_FALSE(draft.cookies);

    // A web project never keeps a database.
    web.flag(Flag::Database, true);
    EXPECT_FALSE(web.prepare().profile.database);

    // The same stored database keeps its password unless one is typed; a
    // changed engine always hands one over, even empty.
    Form form = Form::from_profile(sftp_project());
    EXPECT_TRUE(form.same_database());
    EXPECT_FALSE(form.prepare().database_password);
    form.choose(Choice::Engine, "mariadb");
    EXPECT_FALSE(form.same_database());
    // Nothing was typed, yet a password is present: leaving it out would carry the MySQL password
    // over to another database.
    auto password = form.prepare().database_password;
    ASSERT_TRUE(password);
    EXPECT_EQ(password->view(), "");
    form.choose(Choice::Engine, "mysql");
    form.change(Field::DatabasePassword, "typed");
    EXPECT_EQ(form.prepare().database_password->view(), "typed");
    form.change(Field::Secret, "ssh password");
    form.change(Field::SshSecret, "db ssh");
    auto prepared = form.prepare();
    EXPECT_EQ(prepared.source_secret->view(), "ssh password");
    EXPECT_EQ(prepared.database_ssh_secret->view(), "db ssh");
    EXPECT_EQ(form.source_password()->view(), "ssh password");

    // PostgreSQL moving between the SSH server and the tunnel is the same
    // database only while host, user, name and port stay.
    Profile pg = sftp_project();
    pg.database->engine = "postgresql";
    // The port is set by hand because assigning the engine on the record does not adjust it the
    // way choosing it in the form does.
    pg.database->port = 5432;
    form = Form::from_profile(pg);
    form.choose(Choice::Transport, "ssh-tunnel");
    EXPECT_TRUE(form.same_database());
    // An unreadable port makes the answer false instead of raising an error, so same_database()
    // can be asked while the user is still typing.
    form.change(Field::DatabasePort, "x");
    EXPECT_FALSE(form.same_database());
    // The port is put back first, so that the changed name is the only difference left for the
    // next check.
    form.change(Field::DatabasePort, "5432");
    form.change(Field::DatabaseName, "other");
    EXPECT_FALSE(form.same_database());
}

TEST(ProjectForm, DatabaseOnlyProjectReadsTheDatabaseFields) {
    Form form = Form::from_profile(database_project());
    // This text belongs to the source, which a database-only project does not read, so the
    // prepared source must still equal the stored one.
    form.change(Field::Host, "ignored.example.org");
    form.change(Field::DatabaseHost, " db.internal ");
    form.change(Field::ClientPath, " /opt/pg_dump ");
    auto prepared = form.prepare();
    EXPECT_EQ(prepared.profile.source, database_project().source);
    EXPECT_EQ(prepared.profile.database->host, "db.internal");
    EXPECT_EQ(prepared.profile.database->client_path, " /opt/pg_dump ");  // not trimmed
}
