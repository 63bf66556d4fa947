/*
 * Decides whether a crawler may fetch a path, parsing the rules text afresh with nothing kept
 * between calls. `allowed` joins path and query for `allowed_path`, which normalises them, has
 * `parse` split the text into groups, gathers the rules of the fitting groups and tests them with
 * `matches`. Paths and patterns must both pass through `normalise` first, since `matches` compares
 * plain bytes. Malformed lines are skipped, not reported.
 */
#include "wick_core/web/download/robots.hpp"

#include <vector>

#include "wick_core/web/headers.hpp"

namespace wick_core::web::robots {

namespace {

struct Rule {
    bool allow = false;
    std::string pattern;  // normalised
};

struct Group {
    std::vector<std::string> agents;
    std::vector<Rule> rules;
};

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether the pattern matches a prefix of the path ("*" any octets, a final
// "$" the end of the path).
bool matches(std::string_view path, std::string_view pattern) {
    std::vector<std::size_t> positions{0};
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A "$" anywhere but last is compared as an ordinary character.
        if (c == '$' && i + 1 == pattern.size()) {
            for (std::size_t p : positions)
                if (p == path.size()) return true;
            return false;
        }
        next.clear();
        if (c == '*') {
            // The smallest offset is enough, as the run from it to the end covers whatever "*"
            // reaches from the others. Including p itself lets "*" match nothing.
            for (std::size_t p = positions.front(); p <= path.size(); ++p) next.push_back(p);
        } else {
            for (std::size_t p : positions)
                if (p < path.size() && path[p] == c) next.push_back(p + 1);
        }
        if (next.empty()) return false;
        positions.swap(next);
    }
    return true;
}

// The product token at the start of a user-agent value: letters, "-", "_".
std::string_view product_token(std::string_view value) {
    std::size_t n = 0;
    while (n < value.size()) {
        char c = value[n];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) break;
        ++n;
    }
    return value.substr(0, n);
}

std::vector<Group> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<Group> groups;
    bool in_agents = false;  // the last line was a user-agent line
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++start;
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (http::ascii_iequal(key, "user-agent")) {
            // Neighbouring user-agent lines share one group. Blank, comment and sitemap lines
            // between them leave `in_agents` set and don't split it; a rule or an unknown key
            // does.
            if (!in_agents) groups.emplace_back();
            groups.back().agents.emplace_back(value);
            in_agents = true;
        } else if (http::ascii_iequal(key, "allow") || http::ascii_iequal(key, "disallow")) {
            in_agents = false;
            // A rule before the first user-agent line has no group to join. An empty value adds no
            // rule, so a bare "Disallow:" forbids nothing.
            if (groups.empty() || value.empty()) continue;
            groups.back().rules.push_back(Rule{http::ascii_iequal(key, "allow"), normalise(value)});
        } else if (http::ascii_iequal(key, "sitemap")) {
            // Not part of any group.
        } else {
            in_agents = false;
        }
        if (end >= text.size()) break;
    }
    return groups;
}

}  // namespace

std::string normalise(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        // A "%" without two hex digits after it is copied as it stands. "%7e" becomes "~", while
        // "%2f" becomes "%2F" and stays distinct from a real "/".
        if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
            auto decoded = static_cast<unsigned char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            if (unreserved(decoded)) {
                out.push_back(static_cast<char>(decoded));
            } else {
                out.push_back('%');
                out.push_back(kDigits[decoded >> 4]);
                out.push_back(kDigits[decoded & 15]);
            }
            i += 2;
        } else if (c >= 0x80 || c < 0x21) {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool allowed_path(std::string_view rules, std::string_view agent, std::string_view raw_path) {
    std::string path = normalise(raw_path.empty() ? std::string_view("/") : raw_path);
    if (path == "/robots.txt") return true;
    std::vector<Group> groups = parse(rules);
    // Both lists point into `groups`, which must stay alive and unchanged until the decision is
    // made.
    std::vector<const Rule*> own;
    std::vector<const Rule*> wildcard;
    bool named = false;
    for (const Group& group : groups) {
        bool mine = false;
        bool star = false;
        for (const std::string& value : group.agents) {
            if (value.starts_with('*')) star = true;
            else if (http::ascii_iequal(product_token(value), agent)) mine = true;
        }
        if (mine) {
            // Set even when the group has no rules: naming the agent is enough to shut out the "*"
            // rules, and then everything is allowed.
            named = true;
            for (const Rule& rule : group.rules) own.push_back(&rule);
        }
        if (star)
            for (const Rule& rule : group.rules) wildcard.push_back(&rule);
    }
    const std::vector<const Rule*>& applying = named ? own : wildcard;
    std::size_t best = 0;
    bool found = false;
    bool allow = true;
    for (const Rule* rule : applying) {
        if (!matches(path, rule->pattern)) continue;
        std::size_t length = rule->pattern.size();
        // With "Disallow: /a" and "Allow: /a/b", the path "/a/b/c" matches both, and length 4
        // beats 2 in whichever order they appear.
        if (!found || length > best || (length == best && rule->allow && !allow)) {
            best = length;
            allow = rule->allow;
            found = true;
        }
    }
    return allow;
}

bool allowed(std::string_view rules, std::string_view agent, const url::Url& url) {
    std::string path(url.pathname());
    path += url.search();
    return allowed_path(rules, agent, path);
}

}  // namespace wick_core::web::robots
