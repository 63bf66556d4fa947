// Database settings: JSON form, validation rules in their order, and the
// texts that carry settings and password to the dump utility.
#include "wick_core/database/config.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/database/command.hpp"
#include "wick_core/database/direct.hpp"

using namespace wick_core::database;
using tarnwick_test::error_in_both;
using tarnwick_test::error_in_english;

namespace {

// The defaults with just enough set to pass validation over a direct connection; the engine stays
// mysql. Tests change single fields from here, so a failure can be put down to that change.
DatabaseConfig valid_direct() {
    DatabaseConfig config;
    config.transport = "direct";
    config.name = "shop";
    config.username = "backup";
    return config;
}

}  // namespace

TEST(DatabaseConfigJson, EmptyObjectReadsDefaultsAndRoundTrips) {
    EXPECT_EQ(DatabaseConfig::parse("{}"), DatabaseConfig::defaults());
    DatabaseConfig config = valid_direct();
    // Values that differ from the defaults, two of them nested, so a field lost in writing or
    // reading makes the round trip fail.
    config.ssh.host = "example.net";
    config.ssh.auth.method = "agent";
    config.max_megabytes = 7;
    const std::string text = wick_core::json::compact(config.to_json());
    // The first 84 characters fix the order of the leading fields, not just their values.
    EXPECT_EQ(text.substr(0, 84),
              R"({"engine":"mysql","transport":"direct","client_path":"","tls_mode":"verify-full","ca)");
    EXPECT_NE(text.find(R"("ssh":{"host":"example.net","port":22,"username":"","host_key":"","auth":{"method":"agent","private_key":""}})"),
              std::string::npos);
    EXPECT_EQ(DatabaseConfig::parse(text), config);
}

TEST(DatabaseConfigJson, WrongTypesRangesAndDuplicatesFail) {
    // One more than 16 bits can hold; it must fail rather than wrap round to 0. The last check
    // shows that 65535 still fits.
    EXPECT_NE(error_in_english([] { DatabaseConfig::parse(R"({"port":65536})"); }), "no error");
    // A number written as a string is refused, not converted.
    EXPECT_NE(error_in_english([] { DatabaseConfig::parse(R"({"ssh":{"port":"22"}})"); }).find("invalid type"),
              std::string::npos);
    // A repeated field is an error, so neither value silently wins.
    EXPECT_NE(error_in_english([] { DatabaseConfig::parse(R"({"name":"a","name":"b"})"); }).find("duplicate field"),
              std::string::npos);
    EXPECT_NE(error_in_english([] { DatabaseConfig::parse("[1]"); }), "no error");
    // Unknown fields are ignored, so settings that carry extra keys can still be read.
    EXPECT_EQ(DatabaseConfig::parse(R"({"unknown":1,"port":65535})").port, 65535);
}

TEST(DatabaseConfigValidate, RulesInOrder) {
    // The change is applied to a fresh copy of the valid settings, so cases do not affect one
    // another.
    struct Case {
        const char* what;
        std::function<void(DatabaseConfig&)> change;
        const char* english;  // empty: passes
    };
    const std::string long_name(128, 'a');
    // Cases with two wrong fields fix the order of the rules: a bad engine is reported before a
    // bad transport, and a tunnel with the wrong engine before a bad TLS mode. Over ssh, TLS mode
    // x and a relative client path pass, because those fields are not checked for that transport.
    // Limits are tested on both sides, such as 128 and 129 characters for a name or 51200 and
    // 51201 MiB.
    const Case cases[] = {
        {"valid direct", [](DatabaseConfig&) {}, ""},
        {"defaults stop at the name", [](DatabaseConfig& c) { c = DatabaseConfig::defaults(); },
         "Use letters, digits, _, . and - for Database name (up to 128 characters)"},
        {"unknown engine", [](DatabaseConfig& c) { c.engine = "MySQL"; c.transport = "bogus"; }, "Unknown database engine"},
        {"upper-case transport", [](DatabaseConfig& c) { c.transport = "DIRECT"; }, "Unknown database connection method"},
        {"tunnel needs postgresql before tls", [](DatabaseConfig& c) { c.transport = "ssh-tunnel"; c.tls_mode = "x"; },
         "SSH tunneling is supported for PostgreSQL"},
        {"tunnel postgresql reaches tls", [](DatabaseConfig& c) { c.engine = "postgresql"; c.transport = "ssh-tunnel"; c.tls_mode = "x"; },
         "Unknown TLS mode"},
        {"ssh ignores local fields", [](DatabaseConfig& c) { c.transport = "ssh"; c.tls_mode = "x"; c.client_path = "pg_dump"; }, ""},
        {"relative client", [](DatabaseConfig& c) { c.client_path = "bin/pg_dump"; }, "Choose an existing file for Dump utility"},
        {"missing client", [](DatabaseConfig& c) { c.client_path = "/nonexistent/pg_dump"; }, "Choose an existing file for Dump utility"},
        {"client is a folder", [](DatabaseConfig& c) { c.client_path = "/usr"; }, "Choose an existing file for Dump utility"},
        {"ca missing", [](DatabaseConfig& c) { c.ca_certificate = "/nonexistent.pem"; }, "Choose an existing file for CA certificate"},
        {"ca present", [](DatabaseConfig& c) { c.ca_certificate = "/etc/hostname"; }, ""},
        {"name 128", [&](DatabaseConfig& c) { c.name = long_name; }, ""},
        {"name 129", [&](DatabaseConfig& c) { c.name = long_name + "a"; },
         "Use letters, digits, _, . and - for Database name (up to 128 characters)"},
        {"name hyphen first", [](DatabaseConfig& c) { c.name = "-shop"; },
         "Use letters, digits, _, . and - for Database name (up to 128 characters)"},
        {"name mixed", [](DatabaseConfig& c) { c.name = "s-h.o_p9-"; }, ""},
        {"name cyrillic", [](DatabaseConfig& c) { c.name = "магазин"; },
         "Use letters, digits, _, . and - for Database name (up to 128 characters)"},
        {"user quote", [](DatabaseConfig& c) { c.username = "o'neil"; },
         "Use letters, digits, _, . and - for Database user (up to 128 characters)"},
        {"ipv6 loopback", [](DatabaseConfig& c) { c.host = "::1"; }, ""},
        {"dotted host", [](DatabaseConfig& c) { c.host = "db.example.net"; }, ""},
        {"bracketed host", [](DatabaseConfig& c) { c.host = "[::1]"; }, "Enter the database TCP host"},
        {"host blank", [](DatabaseConfig& c) { c.host = "db host"; }, "Enter the database TCP host"},
        {"host 254", [](DatabaseConfig& c) { c.host = std::string(254, 'h'); }, "Enter the database TCP host"},
        {"port 0", [](DatabaseConfig& c) { c.port = 0; }, "The database port must be between 1 and 65535"},
        {"port 65535", [](DatabaseConfig& c) { c.port = 65535; }, ""},
        {"limit 51200", [](DatabaseConfig& c) { c.max_megabytes = 51200; }, ""},
        {"limit 51201", [](DatabaseConfig& c) { c.max_megabytes = 51201; }, "The dump limit must be between 1 and 51200 MiB"},
        {"limit 0", [](DatabaseConfig& c) { c.max_megabytes = 0; }, "The dump limit must be between 1 and 51200 MiB"},
        {"timeout 0", [](DatabaseConfig& c) { c.timeout_minutes = 0; }, "The dump timeout must be between 1 and 120 minutes"},
        {"timeout 121", [](DatabaseConfig& c) { c.timeout_minutes = 121; }, "The dump timeout must be between 1 and 120 minutes"},
        {"timeout 120", [](DatabaseConfig& c) { c.timeout_minutes = 120; }, ""},
    };
    for (const auto& c : cases) {
        DatabaseConfig config = valid_direct();
        c.change(config);
        // An empty text in the table stands for success, for which the helper returns "no error".
        std::string expected = *c.english ? c.english : "no error";
        EXPECT_EQ(error_in_english([&] { config.validate(); }), expected) << c.what;
    }
    DatabaseConfig config = valid_direct();
    config.name.clear();
    // The first of the pair is the Russian text. An empty name breaks the same rule as a name with
    // a forbidden character.
    EXPECT_EQ(error_in_both([&] { config.validate(); }).first,
              "Имя базы: используйте буквы, цифры, _, . и - (до 128 символов)");
}

TEST(DatabaseConfig, UsesSsh) {
    DatabaseConfig config;
    // The comparison is exact, so upper-case SSH does not count. validate() likewise rejects
    // DIRECT.
    for (auto [transport, expected] : {std::pair{"ssh", true}, {"ssh-tunnel", true}, {"direct", false}, {"SSH", false}}) {
        config.transport = transport;
        EXPECT_EQ(config.uses_ssh(), expected) << transport;
    }
}

TEST(DumpCommand, RemoteScriptPerEngine) {
    DatabaseConfig config = valid_direct();
    config.engine = "mariadb";
    const std::string mariadb = command(config);
    // The whole script is one single-quoted argument of sh -c, which is why quotes inside it need
    // a second round of escaping.
    EXPECT_EQ(mariadb.substr(0, 7), "sh -c '");
    EXPECT_NE(mariadb.find("mariadb-dump --defaults-file=\"$dir/client.cnf\" --single-transaction"), std::string::npos);
    // The two spaces mark the place where the mysql command has --set-gtid-purged=OFF; for mariadb
    // it stays empty, as the gtid check confirms.
    EXPECT_NE(mariadb.find("--events  --databases "), std::string::npos);
    EXPECT_EQ(mariadb.find("gtid"), std::string::npos);
    config.engine = "mysql";
    config.include_routines = config.include_events = false;
    const std::string mysql = command(config);
    EXPECT_NE(mysql.find("mysqldump --defaults-file"), std::string::npos);
    EXPECT_NE(mysql.find("--skip-routines --skip-events --set-gtid-purged=OFF --databases"), std::string::npos);
    config.engine = "postgresql";
    // validate() would refuse this name, but command() does not call it here and has to quote the
    // name correctly by itself.
    config.name = "o'neil";
    const std::string pg = command(config);
    EXPECT_NE(pg.find("--no-password"), std::string::npos);
    // The quote inside the script is quoted once by the script and once more for sh -c.
    EXPECT_NE(pg.find("--dbname='\\''o'\\''\\'\\'''\\''neil'\\''"), std::string::npos) << pg;
    // The shell sees the name as one word.
    std::string out;
    // printf with %s adds no line break, so the output is exactly the word the shell passed on.
    tarnwick_test::run("printf '%s' " + shell_quote("o'neil"), &out);
    EXPECT_EQ(out, "o'neil");
}

TEST(DumpCommand, CredentialFiles) {
    DatabaseConfig config = valid_direct();
    // The colon separates fields in a pgpass file but means nothing special inside a quoted option
    // value, so the two formats must treat this host differently.
    config.host = "db:1";
    // Quote, backslash, line feed, carriage return and tab become two-character escapes. The
    // password thus stays on its line, and a line break in it cannot start another option.
    EXPECT_EQ(credentials(config, "a\"b\\c\n\r\td").view(),
              "[client]\nprotocol=tcp\nhost=\"db:1\"\nport=3306\nuser=\"backup\"\npassword=\"a\\\"b\\\\c\\n\\r\\td\"\n");
    // An empty password is still written out as an empty quoted value.
    EXPECT_TRUE(credentials(config, "").view().ends_with("\nuser=\"backup\"\npassword=\"\"\n"));
    config.engine = "postgresql";
    config.port = 5432;
    // A pgpass line reads host:port:database:user:password, so colons and backslashes inside a
    // field get a backslash: p:a\ss becomes p\:a\\ss.
    EXPECT_EQ(credentials(config, "p:a\\ss").view(), "db\\:1:5432:shop:backup:p\\:a\\\\ss\n");
    EXPECT_EQ(credentials(config, "").view(), "db\\:1:5432:shop:backup:\n");
    // A carriage return is refused with the same message as a newline. The option file has an
    // escape for both, so this rule is for PostgreSQL.
    EXPECT_EQ(error_in_english([&] { credentials(config, "a\rb"); }),
              "The PostgreSQL password cannot contain a newline because pgpass does not support it");
    // 4096 bytes is the longest password accepted; the loop tries 4097 with each engine.
    EXPECT_NO_THROW(credentials(config, std::string(4096, 'x')));
    for (const char* engine : {"postgresql", "mariadb", "mysql"}) {
        config.engine = engine;
        EXPECT_EQ(error_in_english([&] { credentials(config, std::string(4097, 'x')); }),
                  "The database password is too long or contains a NUL character");
        // The explicit length 3 is needed: built from the literal alone, the string would stop at
        // the NUL and be the harmless "a".
        EXPECT_EQ(error_in_english([&] { credentials(config, std::string("a\0b", 3)); }),
                  "The database password is too long or contains a NUL character");
    }
}

TEST(DumpCommand, RedactsEveryWrittenForm) {
    using wick_core::i18n::Language;
    // The last two characters are a backslash and the letter t, not a tab, so the backslash has to
    // be doubled in both file formats.
    const std::string password = "se\"c:r\\t";
    // The password in three forms: as typed, as a quoted option value, and as a pgpass field with
    // its colon escaped. For the option form the surrounding quotes disappear along with the
    // value.
    const std::string text = "raw se\"c:r\\t opt \"se\\\"c:r\\\\t\" pg se\"c\\:r\\\\t end";
    EXPECT_EQ(wick_core::i18n::with_language(Language::English, [&] { return redact(text, password); }),
              "raw [redacted] opt [redacted] pg [redacted] end");
    EXPECT_EQ(wick_core::i18n::with_language(Language::Russian, [&] { return redact("x se\"c:r\\t", password); }),
              "x [скрыто]");
    EXPECT_EQ(redact("nothing here", password), "nothing here");
    // An empty password matches at every position, so it must leave the text untouched instead of
    // filling it with markers.
    EXPECT_EQ(redact("nothing here", ""), "nothing here");
}

TEST(LocalCommand, ArgumentsAndEnvironment) {
    DatabaseConfig config = valid_direct();
    config.engine = "mariadb";
    config.ca_certificate = "/etc/ca.pem";
    // The final argument asks for the structure alone and appears below as --no-data; the later
    // calls pass false.
    auto cmd = direct::client_command(config, "/usr/bin/mariadb-dump", "/w/tarnwick-db-auth-x/client.cnf", true);
    // The order matters at the front: MySQL and MariaDB clients accept --defaults-file only as the
    // first option. The database name comes last, after --databases.
    const std::vector<std::string> mariadb = {"--defaults-file=/w/tarnwick-db-auth-x/client.cnf", "--single-transaction",
                                              "--quick", "--hex-blob", "--comments", "--dump-date", "--triggers",
                                              "--no-tablespaces", "--default-character-set=utf8mb4", "--routines",
                                              "--events", "--ssl", "--ssl-verify-server-cert", "--ssl-ca=/etc/ca.pem",
                                              "--no-data", "--databases", "shop"};
    EXPECT_EQ(cmd.arguments, mariadb);
    // These clients read a login file even when --defaults-file is given. Pointing the variable at
    // a name beside the credentials keeps the user's own login file out of the dump.
    EXPECT_EQ(cmd.get("MYSQL_TEST_LOGIN_FILE"), "/w/tarnwick-db-auth-x/no-login");
    config.engine = "mysql";
    config.tls_mode = "disable";
    config.ca_certificate.clear();
    cmd = direct::client_command(config, "/usr/bin/mysqldump", "/w/a/client.cnf", false);
    // Only the tail is compared, where the engines differ: mysqldump takes --ssl-mode, while
    // mariadb-dump was given --ssl and its companions.
    EXPECT_EQ(std::vector<std::string>(cmd.arguments.end() - 4, cmd.arguments.end()),
              (std::vector<std::string>{"--set-gtid-purged=OFF", "--ssl-mode=DISABLED", "--databases", "shop"}));
    config.engine = "postgresql";
    config.transport = "ssh-tunnel";
    // Through a tunnel the host keeps its real name and PGHOSTADDR carries the address to connect
    // to. libpq connects to that address but still uses the host name to look up the password and
    // to check a certificate.
    config.host = "db.example.net";
    config.port = 40000;
    cmd = direct::client_command(config, "/usr/bin/pg_dump", "/w/a/client.cnf", false);
    EXPECT_EQ(cmd.arguments, (std::vector<std::string>{"--format=custom", "--compress=0", "--no-password",
                                                        "--host=db.example.net", "--port=40000", "--username=backup",
                                                        "--dbname=shop"}));
    EXPECT_EQ(cmd.get("PGHOSTADDR"), "127.0.0.1");
    // Carried over from the mysql step, which set tls_mode to disable and cleared the CA path;
    // that is also why PGSSLROOTCERT is absent below.
    EXPECT_EQ(cmd.get("PGSSLMODE"), "disable");
    EXPECT_EQ(cmd.get("PGPASSFILE"), "/w/a/client.cnf");
    EXPECT_EQ(cmd.get("PGSSLROOTCERT"), std::nullopt);
}

TEST(LocalCommand, CleanEnvironmentDropsDatabaseVariables) {
    // Changes this process's real environment, from which clean_command starts. Three database
    // variables must be dropped, while the lower-case pgkeep stays, since names are matched by
    // case.
    setenv("PGPASSWORD", "leak", 1);
    setenv("MYSQL_PWD", "leak", 1);
    setenv("MARIADB_HOST", "leak", 1);
    setenv("pgkeep", "kept", 1);
    auto cmd = direct::clean_command("/bin/true");
    EXPECT_EQ(cmd.get("PGPASSWORD"), std::nullopt);
    EXPECT_EQ(cmd.get("MYSQL_PWD"), std::nullopt);
    EXPECT_EQ(cmd.get("MARIADB_HOST"), std::nullopt);
    EXPECT_EQ(cmd.get("pgkeep"), "kept");
    // Removed again so that later tests in the same program do not inherit them.
    unsetenv("PGPASSWORD");
    unsetenv("MYSQL_PWD");
    unsetenv("MARIADB_HOST");
    unsetenv("pgkeep");
}

TEST(LocalClient, FindsTheUtility) {
    tarnwick_test::TempDir early, late;
    // It sits in the first PATH folder, so the search has to pass over it and go on to the second.
    std::filesystem::create_directory(early.path() / "pg_dump");  // a folder is skipped
    tarnwick_test::write_file(late.path() / "real", "#!/bin/sh\n");
    std::filesystem::create_symlink(late.path() / "real", late.path() / "pg_dump");
    const char* saved = getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string old = saved ? saved : "";
    setenv("PATH", (early.path().string() + ":" + late.path().string()).c_str(), 1);
    // The result is the path of the link, not of the file it leads to.
    EXPECT_EQ(direct::executable("pg_dump"), late.path() / "pg_dump");
    unsetenv("PATH");
    // Without PATH the search falls back to a fixed folder, so this check needs PostgreSQL 15
    // installed there.
    EXPECT_EQ(direct::executable("pg_dump"), "/usr/lib/postgresql/15/bin/pg_dump");
    EXPECT_EQ(direct::executable("tarnwick-no-such-utility"), std::nullopt);
    setenv("PATH", old.c_str(), 1);

    DatabaseConfig config = valid_direct();
    config.engine = "postgresql";
    config.client_path = "/bin/true";
    // A configured path is used as given, whatever the file is called, and no search takes place.
    EXPECT_EQ(direct::LocalClient::make(config, "", std::nullopt).path, "/bin/true");
    SshConfig ssh;
    // Transport and tunnel settings have to agree: a direct connection with a tunnel is refused,
    // and so is a tunnel transport without settings further down.
    EXPECT_EQ(error_in_english([&] { direct::LocalClient::make(config, "", direct::TunnelSettings{ssh, ""}); }),
              "Unknown database connection method");
    config.transport = "ssh-tunnel";
    EXPECT_EQ(error_in_english([&] { direct::LocalClient::make(config, "", std::nullopt); }),
              "Unknown database connection method");
}

TEST(LocalClient, PrivateCredentialsFile) {
    tarnwick_test::TempDir work;
    // Makes the credentials folder appear under work, where the parent check expects it.
    auto guard = wick_core::storage::workspace(work.path());
    DatabaseConfig config = valid_direct();
    auto secrets = direct::private_credentials(config, "pw");
    EXPECT_EQ(secrets.file.filename(), "client.cnf");
    EXPECT_EQ(secrets.folder.path().parent_path(), work.path());
    EXPECT_EQ(secrets.folder.path().filename().string().rfind("tarnwick-db-auth-", 0), 0u);
    // Owner read and write on the file, and owner access alone on the folder, so other accounts
    // cannot read the password while the utility runs.
    EXPECT_EQ(std::filesystem::status(secrets.file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(secrets.folder.path()).permissions(), std::filesystem::perms::owner_all);
    // The path is kept because secrets is moved from next; destroying the moved object must delete
    // the folder and the password in it.
    const auto folder = secrets.folder.path();
    { auto gone = std::move(secrets); }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Uses a password that pgpass cannot hold, so the failure from credentials() must reach the
    // caller here too.
    EXPECT_NE(error_in_english([&] { config.engine = "postgresql"; direct::private_credentials(config, "a\nb"); }),
              "no error");
}
