/*
 * Turns a typed password and cookies into a stored record, and that record into request headers.
 * Form input goes through `draft`; `bind` merges it with the stored record and runs
 * `HttpAuth::from_profile` on the result as a check. `encode` and `decode` carry the record to and
 * from JSON. For a crawl, `from_profile` builds the header values once, and `apply` adds them to
 * requests that share the start URL's origin. With an option on, a record must have been bound
 * first, because `from_profile` rejects a foreign origin or an absent version.
 */
#include "wick_core/web/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "wick_core/i18n.hpp"
#include "wick_core/uuid.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/source/http_options.hpp"

namespace wick_core::web::auth {

namespace {

// These limits count bytes, not characters, and a value of exactly the limit passes.
constexpr std::size_t kMaxUsername = 512;
constexpr std::size_t kMaxPassword = 4096;
constexpr std::size_t kMaxCookies = 8192;

Error unreadable() {
    return Error(std::string(
        i18n::text("Не удалось прочитать учётные данные HTTP-профиля", "Could not read the HTTP profile credentials")));
}

// Unicode category Cc, on UTF-8 text: C0 controls, DEL, and C1 (U+0080-U+009F,
// encoded as 0xC2 0x80-0x9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0085 is 0xC2 0x85 and counts as a control, while U+00A9 (0xC2 0xA9) does not. The
        // length test keeps a 0xC2 at the very end from reading past the text.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The token characters of HTTP: letters, digits and !#$%&'*+-.^_`|~. Separators such as "=", ";"
// and space are out, as is every non-ASCII byte.
bool token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D || c == 0x2E ||
           (c >= 0x5E && c <= 0x60) || c == 0x7C || c == 0x7E;
}

// Printable ASCII without space, double quote, comma, semicolon and backslash. "=" is allowed, so
// a value may contain it.
bool cookie_octet(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E);
}

// Two absent secrets are equal, but an absent one differs from one that is present and empty.
bool same_secret(const std::optional<SecretString>& a, const std::optional<SecretString>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->view() == b->view();
}

// A missing key and a JSON null both mean absent; a value of another type throws, which `decode`
// reports as an unreadable record.
std::optional<SecretString> secret_field(const json::Object& object, std::string_view key) {
    const json::Value* field = object.find(key);
    if (!field || field->is_null()) return std::nullopt;
    if (!field->is_string()) throw json::invalid_type(*field, "a string");
    return SecretString(field->get_ref<const std::string&>());
}

// "Basic " and the padded standard Base64 of "user:password", every
// intermediate text in a wiped buffer.
SecretString basic_value(std::string_view username, const SecretString& password) {
    std::vector<unsigned char> joined(username.begin(), username.end());
    joined.push_back(':');
    joined.insert(joined.end(), password.view().begin(), password.view().end());
    // Six bytes for "Basic ", four characters for each started group of three input bytes, and one
    // for the NUL that EVP_EncodeBlock appends. For "a:b" that is 6 + 4 + 1 = 11, and the header
    // takes the first 10.
    std::vector<unsigned char> encoded(6 + 4 * ((joined.size() + 2) / 3) + 1);
    std::copy_n("Basic ", 6, encoded.begin());
    int length = EVP_EncodeBlock(encoded.data() + 6, joined.data(), static_cast<int>(joined.size()));
    OPENSSL_cleanse(joined.data(), joined.size());
    SecretString header;
    // `sensitive` can throw, so the encoded text is wiped on both ways out.
    try {
        header = sensitive(std::string_view(reinterpret_cast<const char*>(encoded.data()), 6 + length));
    } catch (...) {
        OPENSSL_cleanse(encoded.data(), encoded.size());
        throw;
    }
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return header;
}

// Overwrites the string members of a JSON object that held secrets before the
// tree releases them.
template <class J>
void wipe_strings(J& object) {
    // A value that never became an object, as after a failed parse, has no members to wipe. Nested
    // objects and arrays are not entered, which suits the flat record.
    if (!object.is_object()) return;
    for (auto& [key, value] : object.items())
        if (value.is_string()) {
            auto& text = value.template get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        }
}

}  // namespace

HttpSecrets HttpSecrets::draft(std::string_view password, std::string_view cookies) {
    HttpSecrets draft;
    if (!password.empty()) draft.password = SecretString(password);
    std::string_view trimmed = trim_white_space(cookies);
    if (!trimmed.empty()) draft.cookies = SecretString(trimmed);
    return draft;
}

HttpSecrets HttpSecrets::decode(std::string_view text) {
    if (text.empty()) return {};
    // Declared outside the `try` so that the handler can still wipe the tree when a field of the
    // wrong type throws halfway.
    json::Value value;
    try {
        value = json::parse(text);
        json::Object object(value, "struct HttpSecrets");
        HttpSecrets secrets;
        secrets.password = secret_field(object, "password");
        secrets.cookies = secret_field(object, "cookies");
        secrets.origin = object.defaulted<std::string>("origin", "");
        secrets.username = object.defaulted<std::string>("username", "");
        secrets.version = object.optional<std::string>("version");
        // Must follow the last field read, since the tree's strings hold zero bytes from here on.
        wipe_strings(value);
        return secrets;
    } catch (Error& error) {
        wipe_strings(value);
        throw std::move(error).context(std::string(i18n::text("Не удалось прочитать учётные данные HTTP-профиля",
                                                              "Could not read the HTTP profile credentials")));
    }
}

SecretString HttpSecrets::encode() const {
    json::Ordered out = json::Ordered::object();
    // Absent values are written as null, which `secret_field` reads back as absent.
    out["password"] = password ? json::Ordered(std::string(password->view())) : json::Ordered(nullptr);
    out["cookies"] = cookies ? json::Ordered(std::string(cookies->view())) : json::Ordered(nullptr);
    out["origin"] = origin;
    out["username"] = username;
    out["version"] = version ? json::Ordered(*version) : json::Ordered(nullptr);
    std::string text = json::compact(out);
    // The tree is wiped only once `text` has been built from it; `text` in turn is wiped after
    // `secret` is made.
    wipe_strings(out);
    SecretString secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    return secret;
}

HttpSecrets HttpSecrets::bind(HttpSecrets stored, std::string_view start_url, std::string_view username,
                              const HttpOptions& options, HttpSecrets draft) {
    url::Url start = validate_url(start_url);
    std::string origin = start.origin();
    if ((!draft.origin.empty() && draft.origin != origin) || (!draft.origin.empty() && draft.username != username))
        throw unreadable();
    bool same_origin = stored.origin == origin;
    // A password needs the same origin and user name, whereas cookies need the origin alone, so
    // changing the user name keeps stored cookies but not the stored password.
    bool same_account = same_origin && stored.username == username;

    HttpSecrets result;
    // A secret whose option is off is left out of the result, even when one is stored or typed.
    // Stored values are copied rather than moved because `unchanged` compares against them below.
    if (options.basic_auth) {
        if (draft.password)
            result.password = std::move(draft.password);
        else if (same_account && stored.password)
            result.password = *stored.password;
    }
    if (options.use_cookies) {
        if (draft.cookies)
            result.cookies = std::move(draft.cookies);
        else if (same_origin && stored.cookies)
            result.cookies = *stored.cookies;
    }
    draft.password.reset();
    draft.cookies.reset();
    // Compares values, not where they came from: retyping the stored password keeps the version.
    // Turning cookies off while some were stored counts as a change.
    bool unchanged = same_account && same_secret(result.password, stored.password) &&
                     same_secret(result.cookies, stored.cookies);
    // With both options off the record has no version.
    if (options.basic_auth || options.use_cookies)
        result.version = unchanged && stored.version ? stored.version : std::optional<std::string>(uuid::new_v4());
    result.origin = std::move(origin);
    // Origin and user name have to be set before the check that follows, which compares them with
    // the project's and throws if the merged record cannot be used.
    result.username = std::string(username);
    (void)HttpAuth::from_profile(start_url, username, options, result);
    return result;
}

HttpAuth HttpAuth::from_profile(std::string_view start_url, std::string_view username, const HttpOptions& options,
                                const HttpSecrets& secrets) {
    HttpAuth auth;
    // Returns before the URL is looked at, so a project without credentials may start on plain
    // HTTP.
    if (!options.basic_auth && !options.use_cookies) return auth;
    url::Url start = validate_url(start_url);
    if (start.protocol() != "https:")
        throw Error(std::string(i18n::text("Для HTTP Basic и cookies укажите стартовый адрес HTTPS",
                                           "Use an HTTPS start URL for HTTP Basic and cookies")));
    if (secrets.origin != start.origin()) throw unreadable();
    if (options.basic_auth) {
        // The colon is refused because Basic joins name and password with one, and the first colon
        // ends the name.
        if (username != secrets.username || username.empty() || username.size() > kMaxUsername ||
            username.find(':') != std::string_view::npos || has_control(username))
            throw Error(std::string(i18n::text("Укажите логин HTTP Basic без двоеточия",
                                               "Enter a valid HTTP Basic username without a colon")));
        if (!secrets.password || secrets.password->empty())
            throw Error(std::string(i18n::text("Введите пароль HTTP Basic для этого адреса и логина",
                                               "Enter the HTTP Basic password for this address and username")));
        if (secrets.password->view().size() > kMaxPassword || has_control(secrets.password->view()))
            throw unreadable();
        auth.authorization_ = basic_value(username, *secrets.password);
    }
    if (options.use_cookies) {
        if (!secrets.cookies)
            throw Error(std::string(i18n::text("Введите cookies для этого адреса", "Enter cookies for this address")));
        std::string_view text = secrets.cookies->view();
        bool valid = text.size() <= kMaxCookies;
        // Splits at each semicolon and stops at the first bad part; text over the limit skips the
        // loop. "a=1; b=2" gives "a=1" and " b=2", both valid, but "a=1;" leaves an empty last
        // part and is rejected.
        for (std::string_view rest = text; valid;) {
            auto semicolon = rest.find(';');
            valid = valid_cookie(rest.substr(0, semicolon));
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
        if (!valid)
            throw Error(std::string(i18n::text("Укажите cookies в формате имя=значение; другое=значение",
                                               "Enter cookies as name=value; another=value")));
        auth.cookie_ = sensitive(text);
    }
    if (!secrets.version) throw unreadable();
    // Set only after all checks have passed; `empty()` and `apply` take a present `start_` to mean
    // that credentials exist.
    auth.start_ = std::move(start);
    auth.version_ = secrets.version;
    return auth;
}

http::Request HttpAuth::apply(http::Request request, const url::Url& request_url) const {
    // A request for another origin, such as the target of a redirect, comes back without these
    // headers.
    if (!start_ || !same_origin(*start_, request_url)) return request;
    if (authorization_) request.headers.push_back({"authorization", *authorization_, true});
    if (cookie_) request.headers.push_back({"cookie", *cookie_, true});
    return request;
}

SecretString sensitive(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // Refusing CR and LF keeps a value from ending its header line and starting another.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            throw Error("failed to parse header value").context(std::string(i18n::text(
                "Не удалось прочитать учётные данные HTTP-профиля", "Could not read the HTTP profile credentials")));
    }
    return SecretString(value);
}

bool valid_cookie(std::string_view part) {
    part = trim_white_space(part);
    // The first "=" divides name from value: "a=b=c" has the value "b=c". "a=" is valid with an
    // empty value, "=b" is not.
    auto equals = part.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    for (char c : part.substr(0, equals))
        if (!token_char(static_cast<unsigned char>(c))) return false;
    std::string_view value = part.substr(equals + 1);
    // Quotes are removed only as a pair. A lone quote stays and then fails as a cookie octet,
    // while two quotes give an empty value, which passes.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (char c : value)
        if (!cookie_octet(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace wick_core::web::auth
