#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/source/config.hpp"

using namespace wick_core;
using namespace wick_core::source;
using wick_core::i18n::Language;

namespace {

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.full();
    }
    return "no error";
}

// The message in Russian and in English.
std::pair<std::string, std::string> both(const std::function<void()>& call) {
    return {i18n::with_language(Language::Russian, [&] { return error_of(call); }),
            i18n::with_language(Language::English, [&] { return error_of(call); })};
}

const std::pair<std::string, std::string> KEY_FILE{
    "Выберите файл приватного SSH-ключа или укажите абсолютный путь к нему",
    "Choose an SSH private key file or enter its absolute path"};
const std::pair<std::string, std::string> UNKNOWN_METHOD{"Неизвестный способ входа SSH",
                                                         "Unknown SSH authentication method"};
const std::pair<std::string, std::string> REMOTE_PATH{"Выберите папку на сервере или укажите абсолютный путь",
                                                      "Choose a folder on the server or enter an absolute path"};
const std::pair<std::string, std::string> OK{"no error", "no error"};

}  // namespace

TEST(SshAuth, DefaultsEqualityAndJsonForms) {
    EXPECT_EQ(SshAuth::defaults().method, "password");
    EXPECT_EQ(SshAuth::defaults().private_key, "");
    EXPECT_EQ(SshAuth{}.to_text(), R"({"method":"password","private_key":""})");

    SshAuth key{"key", "/home/u/.ssh/id_ed25519"};
    EXPECT_EQ(key.to_text(), R"({"method":"key","private_key":"/home/u/.ssh/id_ed25519"})");
    EXPECT_EQ(SshAuth::from_text(key.to_text()), key);
    EXPECT_NE(key, (SshAuth{"Key", "/home/u/.ssh/id_ed25519"}));
    EXPECT_NE(key, (SshAuth{"key", "/home/u/.ssh/id_ed25519 "}));

    // Missing keys take defaults, unknown keys are skipped, the method is not
    // examined on reading, the sequence form is accepted.
    EXPECT_EQ(SshAuth::from_text("{}"), SshAuth{});
    EXPECT_EQ(SshAuth::from_text(R"({"private_key":"/k","x":[1,{"y":2}]})"), (SshAuth{"password", "/k"}));
    EXPECT_EQ(SshAuth::from_text(R"({"method":"smartcard"})").method, "smartcard");
    EXPECT_EQ(SshAuth::from_text(R"(["agent"])"), (SshAuth{"agent", ""}));
    EXPECT_EQ(SshAuth::from_text(R"(["key","/k"])"), (SshAuth{"key", "/k"}));
    EXPECT_EQ(SshAuth::from_text("[]"), SshAuth{});
    const std::string bytes_text = R"({"method":"agent"})";
    std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
    EXPECT_EQ(SshAuth::from_bytes(bytes), (SshAuth{"agent", ""}));

    struct Case {
        const char* text;
        const char* error;
    };
    const Case refused[] = {
        {R"({"method":"key","method":"agent"})", "duplicate field `method`"},
        {R"("password")", "invalid type: string \"password\", expected struct SshAuth"},
        {R"({"method":null})", "invalid type: null, expected a string"},
        {R"({"private_key":5})", "invalid type: integer `5`, expected a string"},
        {R"(["key","/k","extra"])", "expected struct SshAuth with 2 elements"},
    };
    for (const auto& c : refused)
        EXPECT_NE(error_of([&] { SshAuth::from_text(c.text); }).find(c.error), std::string::npos)
            << c.text << " → " << error_of([&] { SshAuth::from_text(c.text); });
}

TEST(SshAuth, ValidateChecksTheKeyFileAndTheMethod) {
    tarnwick_test::TempDir dir;
    const auto file = dir.path() / "id_ed25519";
    tarnwick_test::write_file(file, "key");
    const auto link = dir.path() / "link";
    std::filesystem::create_symlink(file, link);
    const auto dangling = dir.path() / "dangling";
    std::filesystem::create_symlink(dir.path() / "gone", dangling);
    const std::string with_nul = file.string() + std::string("\0x", 2);

    struct Case {
        SshAuth auth;
        std::pair<std::string, std::string> expected;
    };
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
        EXPECT_EQ(both([&] { c.auth.validate(); }), c.expected) << c.auth.method << " " << c.auth.private_key;
}

TEST(RemotePath, OneRuleForEmptyRelativeLongAndNul) {
    std::string long_ok = "/";
    while (long_ok.size() + 2 <= 4096) long_ok += "х";  // two bytes each
    long_ok.resize(4096, 'a');
    struct Case {
        std::string path;
        bool ok;
    };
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
    for (const auto& c : cases)
        EXPECT_EQ(both([&] { validate_remote_path(c.path); }), c.ok ? OK : REMOTE_PATH) << c.path.size();
    EXPECT_EQ(long_ok.size(), 4096u);
}
