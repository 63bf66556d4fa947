/*
 * Exercises the records that describe a download source: SSH login settings, the remote path rule
 * and the source configuration with its nested http, auth, ftp and s3 parts. Reading and
 * validation are tested as separate steps, because the readers accept unknown methods, unknown
 * kinds and out-of-range counts that the validators may refuse later. Source records mostly go
 * through read_both, which parses the same JSON as text and as bytes and requires equal results.
 * Output is compared as exact compact JSON, so key order, omitted keys and defaults are all part
 * of the tested contract. Validator messages are compared as Russian and English pairs.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/source/config.hpp"

using namespace wick_core;
using namespace wick_core::source;
using wick_core::i18n::Language;

namespace {

using tarnwick_test::error_in_both;
using tarnwick_test::error_of;

// Expected messages are pairs with the Russian text first and the English second, the order in
// which error_in_both results are compared. Both strings must match exactly, so rewording a
// message in either language means changing it here too.
const std::pair<std::string, std::string> KEY_FILE{
    "Выберите файл приватного SSH-ключа или укажите абсолютный путь к нему",
    "Choose an SSH private key file or enter its absolute path"};
const std::pair<std::string, std::string> UNKNOWN_METHOD{"Неизвестный способ входа SSH",
                                                         "Unknown SSH authentication method"};
const std::pair<std::string, std::string> REMOTE_PATH{"Выберите папку на сервере или укажите абсолютный путь",
                                                      "Choose a folder on the server or enter an absolute path"};
// The success value for validator checks: "no error" is what the helpers yield when the callable
// does not throw, so one comparison covers accepted and refused inputs alike.
const std::pair<std::string, std::string> OK{"no error", "no error"};

}  // namespace

// Covers writing and reading without validation. Both keys are written even at their defaults, and
// method comes before private_key.
TEST(SshAuth, DefaultsEqualityAndJsonForms) {
    EXPECT_EQ(SshAuth::defaults().method, "password");
    EXPECT_EQ(SshAuth::defaults().private_key, "");
    EXPECT_EQ(SshAuth{}.compact(), R"({"method":"password","private_key":""})");

    SshAuth key{"key", "/home/u/.ssh/id_ed25519"};
    EXPECT_EQ(key.compact(), R"({"method":"key","private_key":"/home/u/.ssh/id_ed25519"})");
    EXPECT_EQ(SshAuth::parse(key.compact()), key);
    // Equality is exact: a different letter case in the method or one trailing space in the path
    // makes two records unequal, so nothing is trimmed or folded.
    EXPECT_NE(key, (SshAuth{"Key", "/home/u/.ssh/id_ed25519"}));
    EXPECT_NE(key, (SshAuth{"key", "/home/u/.ssh/id_ed25519 "}));

    // Missing keys take defaults, unknown keys are skipped, the method is not
    // examined on reading, the sequence form is accepted.
    EXPECT_EQ(SshAuth::parse("{}"), SshAuth{});
    // The unknown key x holds a nested array and object, which the reader has to skip as a whole.
    // The absent method still becomes "password".
    EXPECT_EQ(SshAuth::parse(R"({"private_key":"/k","x":[1,{"y":2}]})"), (SshAuth{"password", "/k"}));
    EXPECT_EQ(SshAuth::parse(R"({"method":"smartcard"})").method, "smartcard");
    // In sequence form the position decides the field: method first, then private_key. A short
    // sequence leaves the remaining fields at their defaults, so even an empty one is valid here,
    // unlike for SourceConfig, which has required fields.
    EXPECT_EQ(SshAuth::parse(R"(["agent"])"), (SshAuth{"agent", ""}));
    EXPECT_EQ(SshAuth::parse(R"(["key","/k"])"), (SshAuth{"key", "/k"}));
    EXPECT_EQ(SshAuth::parse("[]"), SshAuth{});
    const std::string bytes_text = R"({"method":"agent"})";
    // The byte overload takes a vector directly and must give the same record as the text would.
    std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
    EXPECT_EQ(SshAuth::parse(bytes), (SshAuth{"agent", ""}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Leniency has limits: a repeated known key, a scalar in place of the struct, null or a number
    // for a string, and a sequence longer than two elements are all errors. Null does not count as
    // a missing key.
    const Case refused[] = {
        {R"({"method":"key","method":"agent"})", "duplicate field `method`"},
        {R"("password")", "invalid type: string \"password\", expected struct SshAuth"},
        {R"({"method":null})", "invalid type: null, expected a string"},
        {R"({"private_key":5})", "invalid type: integer `5`, expected a string"},
        {R"(["key","/k","extra"])", "expected struct SshAuth with 2 elements"},
    };
    // Only a substring is searched for, since the full message also carries a byte position.
    for (const auto& c : refused)
        EXPECT_NE(error_of([&] { SshAuth::parse(c.text); }).find(c.error), std::string::npos)
            << c.text << " → " << error_of([&] { SshAuth::parse(c.text); });
}

// The key path matters only when the method is "key"; for "password" and "agent" any text in it is
// ignored.
TEST(SshAuth, ValidateChecksTheKeyFileAndTheMethod) {
    tarnwick_test::TempDir dir;
    const auto file = dir.path() / "id_ed25519";
    tarnwick_test::write_file(file, "key");
    const auto link = dir.path() / "link";
    // The first argument is the target and the second the link. This link leads to a real file and
    // must pass, so validation has to follow links, while the dangling one below must fail because
    // its target was not created.
    std::filesystem::create_symlink(file, link);
    const auto dangling = dir.path() / "dangling";
    std::filesystem::create_symlink(dir.path() / "gone", dangling);
    // The explicit length 2 keeps the NUL and the x after it. Without it the string would end at
    // the NUL, and the path would be just the valid key file.
    const std::string with_nul = file.string() + std::string("\0x", 2);

    struct Case {
        SshAuth auth;
        std::pair<std::string, std::string> expected;
    };
    // A key path must be absolute and lead to an existing file: a bare name, an empty path, a
    // directory and a missing file all give the same message. Method names are case-sensitive, so
    // "Key" is unknown even with a good file.
    const Case cases[] = {
        {{"key", file.string()}, OK},
        {{"key", link.string()}, OK},
        {{"key", "id_ed25519"}, KEY_FILE},
        {{"key", ""}, KEY_FILE},
        {{"key", dir.path().string()}, KEY_FILE},
        {{"key", (dir.path() / "missing").string()}, KEY_FILE},
        {{"key", dangling.string()}, KEY_FILE},
        {{"key", with_nul}, KEY_FILE},
        {{"password", ""}, OK},
        {{"password", "relative"}, OK},
        {{"agent", "not even a path"}, OK},
        {{"Key", file.string()}, UNKNOWN_METHOD},
        {{"", ""}, UNKNOWN_METHOD},
        {{"publickey", ""}, UNKNOWN_METHOD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_in_both([&] { c.auth.validate(); }), c.expected) << c.auth.method << " " << c.auth.private_key;
}

TEST(RemotePath, OneRuleForEmptyRelativeLongAndNul) {
    // Builds a path of exactly 4096 bytes. Starting from one byte and adding two at a time, the
    // loop stops at 4095, and resize adds a single "a". Since the Cyrillic letters take two bytes
    // each, the path has far fewer characters, which shows that the limit counts bytes.
    std::string long_ok = "/";
    while (long_ok.size() + 2 <= 4096) long_ok += "х";  // two bytes each
    long_ok.resize(4096, 'a');
    struct Case {
        // Must be std::string rather than a C string, because one case contains a NUL in the
        // middle.
        std::string path;
        bool ok;
    };
    // The path only has to start with a slash, fit in 4096 bytes and hold no NUL. Dot segments,
    // spaces and a trailing slash are accepted, while a leading space is refused rather than
    // trimmed. One byte more than long_ok crosses the limit.
    const Case cases[] = {
        {"/", true},
        {"/var/www/", true},
        {"/./../a b/..", true},
        {"/сайт/файлы", true},
        {long_ok, true},
        {long_ok + "a", false},
        {"", false},
        {"var/www", false},
        {" /var", false},
        {std::string("/var\0/x", 7), false},
    };
    // The failure output shows the length instead of the path, as some paths are 4 KB long or
    // contain a NUL.
    for (const auto& c : cases)
        EXPECT_EQ(error_in_both([&] { validate_remote_path(c.path); }), c.ok ? OK : REMOTE_PATH) << c.path.size();
    // Confirms that the test input really sits on the boundary; otherwise the two length cases
    // would prove nothing.
    EXPECT_EQ(long_ok.size(), 4096u);
}

namespace {

// The exact http object written for default options, spliced into the expected text below.
// HttpOptions also has a parallel_downloads field, which does not appear in this default form.
const std::string DEFAULT_HTTP =
    R"({"max_pages":200,"max_depth":3,"max_megabytes":250,"respect_robots":true,"restrict_to_section":false,)"
    R"("use_sitemap":false,"additional_urls":[],"include_paths":[],"exclude_paths":[],"resource_types":[],)"
    R"("cdn_origins":[],"basic_auth":false,"use_cookies":false,"browser_render":false})";

// Reads `text` through the text reader and the byte reader, which must agree.
SourceConfig read_both(const std::string& text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Errors are captured as strings first, so the two readers can be compared on refused input as
    // well, including the reported byte position.
    const std::string from_text = error_of([&] { SourceConfig::parse(text); });
    const std::string from_bytes = error_of([&] { SourceConfig::parse(std::span<const std::uint8_t>(bytes)); });
    EXPECT_EQ(from_text, from_bytes) << text;
    // Rethrows the captured message so that callers can wrap read_both in error_of. For this the
    // text must pass through unchanged, position included.
    if (from_text != "no error") throw Error(from_text);
    SourceConfig config = SourceConfig::parse(text);
    EXPECT_EQ(config, SourceConfig::parse(std::span<const std::uint8_t>(bytes)));
    return config;
}

}  // namespace

// Only kind and root are required. The expected JSON pins the order of the keys, which is also the
// order of elements in the sequence form.
TEST(SourceConfig, MinimalRecordTakesDefaultsAndWritesEveryKeyButS3) {
    const SourceConfig config = read_both(R"({"kind":"sftp","root":"/srv/site"})");
    EXPECT_EQ(config.kind, "sftp");
    EXPECT_EQ(config.root, "/srv/site");
    EXPECT_EQ(config.host, "");
    EXPECT_EQ(config.port, 22);
    EXPECT_EQ(config.username, "");
    EXPECT_EQ(config.host_key, "");
    EXPECT_EQ(config.http, web::HttpOptions{});
    EXPECT_EQ(config.auth, SshAuth{});
    EXPECT_EQ(config.ftp, ftp::FtpOptions{});
    EXPECT_TRUE(config.s3.is_default());
    EXPECT_EQ(config.parallel_downloads, 4u);
    EXPECT_EQ(config.compact(), R"({"kind":"sftp","root":"/srv/site","host":"","port":22,"username":"","host_key":"",)"
                                R"("http":)" + DEFAULT_HTTP +
                                    R"(,"auth":{"method":"password","private_key":""},)"
                                    R"("ftp":{"allow_insecure":false,"ca_certificate":""},"parallel_downloads":4})");
    // A default-built record writes the same keys.
    SourceConfig built;
    built.kind = "sftp";
    built.root = "/srv/site";
    EXPECT_EQ(built.compact(), config.compact());
}

// The s3 key is the one top-level key that depends on its value: it appears between ftp and
// parallel_downloads once any option differs from the default.
TEST(SourceConfig, S3OptionsAreWrittenOnlyWhenTheyDifferFromTheDefaults) {
    SourceConfig config;
    config.kind = "s3";
    config.root = "backups/";
    config.host = "my-bucket";
    config.username = "AKIAEXAMPLE";
    config.s3.region = "eu-central-1";
    const std::string text = config.compact();
    EXPECT_NE(text.find(R"("ftp":{"allow_insecure":false,"ca_certificate":""},)"
                        R"("s3":{"region":"eu-central-1","endpoint":"","include_versions":false},)"
                        R"("parallel_downloads":4})"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_both(text), config);

    // The unary plus turns each lambda into a plain function pointer. Every lambda has its own
    // type, so without it the braced list would have no common element type.
    for (auto change : {+[](s3::Options& o) { o.endpoint = "https://s3.example"; },
                        +[](s3::Options& o) { o.include_versions = true; }}) {
        SourceConfig other = config;
        // Resetting the options leaves the single change as the only difference, which shows that
        // each field alone is enough to make the key appear.
        other.s3 = {};
        change(other.s3);
        // The leading comma and the colon matter: the kind value is also "s3", so a search for the
        // bare word would always succeed.
        EXPECT_NE(other.compact().find(R"(,"s3":)"), std::string::npos);
        EXPECT_EQ(read_both(other.compact()), other);
    }
    config.s3 = {};
    EXPECT_EQ(config.compact().find(R"(,"s3":)"), std::string::npos);
    // An explicitly default "s3" reads fine and disappears on rewrite.
    const SourceConfig explicit_default =
        read_both(R"({"kind":"s3","root":"","s3":{"region":"","endpoint":"","include_versions":false}})");
    EXPECT_EQ(explicit_default.compact().find(R"(,"s3":)"), std::string::npos);
}

// Gives the fields non-default values, with Cyrillic text, escaped quotes and a space among them,
// so a field dropped by the writer or reader would break equality.
TEST(SourceConfig, EveryFieldSurvivesARoundTripAndTheEmbeddedForm) {
    SourceConfig config;
    config.kind = "ftps";
    config.root = "/public_html/сайт";
    config.host = "ftp.example.ru";
    config.port = 990;
    config.username = "пользователь";
    config.host_key = "SHA256:abc";
    config.http.max_pages = 7;
    config.http.parallel_downloads = 5;
    config.http.include_paths = {"/blog"};
    config.auth = {"key", "/home/u/.ssh/id_rsa"};
    config.ftp = {true, "/etc/ca \"root\".pem"};
    config.s3 = {"us-east-1", "https://minio.local:9000/base", true};
    config.parallel_downloads = 16;

    const std::string text = config.compact();
    // The space in the ftp certificate path is the only one allowed, which proves that the writer
    // adds no padding between tokens.
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);  // only the one inside a value
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const SourceConfig back = read_both(text);
    EXPECT_EQ(back, config);
    EXPECT_EQ(back.compact(), text);

    json::Ordered project = json::Ordered::object();
    project["name"] = "x";
    // The value from to_json, placed inside a larger object, must serialize to the same bytes as
    // compact, with the key order kept.
    project["source"] = config.to_json();
    EXPECT_EQ(json::compact(project), R"({"name":"x","source":)" + text + "}");

    // A copy is deep: changing its lists leaves the original alone.
    SourceConfig copy = config.clone();
    EXPECT_EQ(copy, config);
    copy.http.include_paths.push_back("/news");
    copy.auth.private_key.clear();
    EXPECT_EQ(config.http.include_paths.size(), 1u);
    EXPECT_EQ(config.auth.private_key, "/home/u/.ssh/id_rsa");
}

TEST(SourceConfig, ReaderRefusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // When both required fields are absent, kind is reported first. Nested structs follow the same
    // duplicate and type rules as the outer one. A number that does not fit its type is an invalid
    // value, while a fraction or a string is an invalid type. Content after the first JSON value
    // is a syntax error.
    const Case cases[] = {
        {R"({"kind":"sftp"})", "missing field `root`"},
        {R"({"root":"/"})", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"(["sftp"])", "missing field `root`"},
        {R"([])", "missing field `kind`"},
        // A wrong type in a present field is found before a missing field.
        {R"({"port":"22"})", "invalid type: string \"22\", expected u16"},
        {R"({"kind":"sftp","root":"/","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"sftp","root":"/","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"kind":"sftp","root":"/","parallel_downloads":-4})", "invalid value: integer `-4`, expected u64"},
        {R"({"kind":"sftp","root":"/","parallel_downloads":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":1,"root":"/"})", "invalid type: integer `1`, expected a string"},
        {R"({"kind":"sftp","root":null})", "invalid type: null, expected a string"},
        {R"({"kind":"sftp","host":"a","root":"/","host":"b"})", "duplicate field `host`"},
        {R"({"kind":"sftp","root":"/","auth":{"method":"key","method":"key"}})", "duplicate field `method`"},
        {R"({"kind":"sftp","root":"/","http":{"max_pages":1,"max_pages":2}})", "duplicate field `max_pages`"},
        {R"("sftp")", "invalid type: string \"sftp\", expected struct SourceConfig"},
        {R"(null)", "invalid type: null, expected struct SourceConfig"},
        {R"({"kind":"sftp","root":"/","auth":"agent"})", "invalid type: string \"agent\", expected struct SshAuth"},
        {R"({"kind":"ftp","root":"/","ftp":true})", "invalid type: boolean `true`, expected struct FtpOptions"},
        {R"({"kind":"s3","root":"","s3":"eu"})", "invalid type: string \"eu\", expected struct Options"},
        {R"({"kind":"http","root":"/","http":7})", "invalid type: integer `7`, expected struct HttpOptions"},
        {R"({"kind":"sftp","root":"/"} {})", "syntax error"},
        {R"(["a","b","c","d",1,"f",{},{},{},{},4,"extra"])", "expected struct SourceConfig with 11 elements"},
    };
    for (const auto& c : cases) {
        const std::string got = error_of([&] { read_both(c.text); });
        EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " → " << got;
    }
}

// Here the whole message is compared. Positions count from zero and point at the first byte of the
// offending value: in the first case the port key ends at byte 31, the colon is byte 32 and the
// value starts at 33. Leading whitespace counts too, so in the last case the 5 is at byte 4.
TEST(SourceConfig, ReaderErrorsNameTheByteOfTheWrongValue) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind":"sftp","root":"/","port":"22"})", "invalid type: string \"22\", expected u16 (at byte 33)"},
        {R"({"kind":"sftp","root":"/","http":{"max_pages":-1}})",
         "invalid value: integer `-1`, expected u64 (at byte 46)"},
        {R"(["sftp","/","h",true])", "invalid type: boolean `true`, expected u16 (at byte 16)"},
        {R"({"kind":"sftp","root":"/","auth":"agent"})",
         "invalid type: string \"agent\", expected struct SshAuth (at byte 33)"},
        {R"({"kind":"sftp","root":"/","auth":["key",7]})", "invalid type: integer `7`, expected a string (at byte 40)"},
        {"\n\n  5", "invalid type: integer `5`, expected struct SourceConfig (at byte 4)"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(error_of([&] { read_both(text); }), error) << text;
    EXPECT_EQ(error_of([] { SshAuth::parse(R"( {"method":null})"); }),
              "invalid type: null, expected a string (at byte 11)");
    EXPECT_EQ(error_of([] { ftp::FtpOptions::parse(R"([true,1])"); }),
              "invalid type: integer `1`, expected a string (at byte 6)");
}

TEST(SourceConfig, ReaderAcceptsUnknownKeysSequencesAndOutOfRangeValues) {
    // Keys are case-sensitive, so "Kind" is just another unknown key and does not clash with
    // "kind". Unknown keys are also skipped inside auth, whatever their type, and are lost on
    // rewriting.
    const SourceConfig unknown =
        read_both(R"({"Kind":"x","kind":"sftp","root":"/","extra":{"deep":[1,2]},"auth":{"agent":true}})");
    EXPECT_EQ(unknown.kind, "sftp");
    EXPECT_EQ(unknown.compact().find("extra"), std::string::npos);
    EXPECT_EQ(unknown.compact().find("Kind"), std::string::npos);
    EXPECT_EQ(unknown.auth, SshAuth{});

    // A sequence may stop anywhere after root; the fields past its end take their defaults.
    const SourceConfig sequence = read_both(R"(["sftp","/srv","example.org",2222])");
    EXPECT_EQ(sequence.host, "example.org");
    EXPECT_EQ(sequence.port, 2222);
    EXPECT_EQ(sequence.parallel_downloads, 4u);
    // All eleven positions are filled, with the nested structs as sequences too. Each of those
    // holds one element, which lands in the first field of its struct, such as max_pages for [5].
    const SourceConfig full = read_both(
        R"(["ftp","/","h",21,"u","",[5],["agent"],[true],["r"],3])");
    EXPECT_EQ(full.http.max_pages, 5u);
    EXPECT_EQ(full.auth.method, "agent");
    EXPECT_TRUE(full.ftp.allow_insecure);
    EXPECT_EQ(full.s3.region, "r");
    EXPECT_EQ(full.parallel_downloads, 3u);

    // Kinds and ranges are not the reader's business; values survive unchanged.
    for (const char* text : {R"({"kind":"gopher","root":"","port":0,"parallel_downloads":0})",
                             R"({"kind":"","root":"relative","parallel_downloads":17})"}) {
        const SourceConfig config = read_both(text);
        EXPECT_EQ(read_both(config.compact()), config);
    }
    // The largest port that fits in 16 bits is read, while 65536 is refused by the reader itself
    // because it cannot be stored.
    EXPECT_EQ(read_both(R"({"kind":"sftp","root":"/","port":65535})").port, 65535);
}

// The range of 1 to 16 is enforced by the validator alone, so a refused count can still be loaded
// and written back unchanged.
TEST(SourceConfig, ParallelDownloadsValidator) {
    const std::pair<std::string, std::string> refused{"Число параллельных загрузок должно быть от 1 до 16",
                                                      "Set between 1 and 16 parallel downloads"};
    // Includes both neighbours of the valid range and the largest 64-bit value, which would not
    // survive a trip through a signed or floating point number.
    for (std::uint64_t lanes : {0ull, 17ull, 1000ull, ~0ull}) {
        SourceConfig config = read_both(R"({"kind":"sftp","root":"/","parallel_downloads":)" +
                                        std::to_string(lanes) + "}");
        EXPECT_EQ(config.parallel_downloads, lanes);
        // The closing brace anchors the number, so extra digits would not match, and it also shows
        // that this key is written last.
        EXPECT_NE(config.compact().find(R"("parallel_downloads":)" + std::to_string(lanes) + "}"), std::string::npos);
        EXPECT_EQ(error_in_both([&] { config.validate_parallel_downloads(); }), refused) << lanes;
    }
    // Both ends of the range and the default of 4 must pass.
    for (std::uint64_t lanes : {1ull, 4ull, 16ull}) {
        SourceConfig config;
        config.parallel_downloads = lanes;
        EXPECT_EQ(error_in_both([&] { config.validate_parallel_downloads(); }), OK) << lanes;
    }
}
