/*
 * Collects the page URLs that a site's sitemaps list, starting from the Sitemap lines of
 * robots.txt or, without a usable one, from /sitemap.xml. Each document is fetched, unzipped if
 * its bytes look like gzip, decoded to UTF-8 and parsed with libxml2; an index feeds further
 * documents into the same queue, while a plain sitemap feeds pages through the scope and
 * robots.txt checks. One Discovery object holds the queue and the sets of hrefs that keep
 * documents and pages from repeating, and lives for a single discover call. A document that cannot
 * be read becomes an issue of the report and the queue goes on.
 */
#include "wick_core/web/crawl/sitemap.hpp"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <libxml/parser.h>
#include <zlib.h>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/decode.hpp"
#include "wick_core/web/download/answer.hpp"
#include "wick_core/web/download/fetcher.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::sitemap {

// Null gives an empty view. The view borrows libxml2's memory, so it must not outlive the document
// the text belongs to.
std::string_view text_of(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

namespace {

// An element with that local name whose namespace is the root's: a child in
// a namespace matches only a root in the same one, a child without one only
// a root without one.
bool element_named(const xmlNode& node, std::string_view name, std::optional<std::string_view> root_namespace) {
    if (node.type != XML_ELEMENT_NODE || text_of(node.name) != name) return false;
    if (!node.ns || !node.ns->href) return !root_namespace;
    return root_namespace && text_of(node.ns->href) == *root_namespace;
}

const xmlNode* first_child(const xmlNode& parent, std::string_view name,
                           std::optional<std::string_view> root_namespace) {
    for (const xmlNode* child = parent.children; child; child = child->next)
        if (element_named(*child, name, root_namespace)) return child;
    return nullptr;
}

}  // namespace

std::vector<url::Url> parse(const xmlNode& root, std::string_view entry_name,
                            std::optional<std::string_view> root_namespace) {
    std::vector<url::Url> urls;
    for (const xmlNode* entry = root.children; entry; entry = entry->next) {
        if (!element_named(*entry, entry_name, root_namespace)) continue;
        const xmlNode* loc = first_child(*entry, "loc", root_namespace);
        if (!loc || !loc->children) continue;
        const xmlNode* text = loc->children;
        // Only the first child node of loc is looked at, so an entry whose loc opens with a
        // comment or an element is skipped even if text follows.
        if (text->type != XML_TEXT_NODE && text->type != XML_CDATA_SECTION_NODE) continue;
        try {
            urls.push_back(validate_url(text_of(text->content)));
        } catch (const Error&) {
            // An entry that is no acceptable URL is left out without a word.
        }
    }
    return urls;
}

}  // namespace wick_core::web::sitemap

// --- discovery -------------------------------------------------------------------

namespace wick_core::web::sitemap {

namespace {

// Carries the refusal from the SAX callback back to parse_xml, which clears it before each parse.
// Being per thread, it cannot mix up parses running at the same time on different threads.
thread_local bool doctype_seen = false;

// The context argument is the parser itself, since parse_xml leaves libxml2's default user data in
// place. Stopping here keeps the declarations of an internal subset from being parsed.
void refuse_doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    doctype_seen = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

Error text_error(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

std::string limit_text() {
    return std::string(i18n::text("Достигнут лимит карт сайта", "The sitemap document limit was reached"));
}

// Frees the tree on every way out of read, including the throw for an unexpected root element.
struct Document {
    xmlDocPtr doc = nullptr;
    ~Document() {
        if (doc) xmlFreeDoc(doc);
    }
};

}  // namespace

// The caller owns the returned tree and must release it with xmlFreeDoc.
xmlDocPtr parse_xml(std::string_view text) {
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) throw Error("Could not create the XML parser");
    context->sax->internalSubset = refuse_doctype;
    context->sax->externalSubset = nullptr;
    context->sax->entityDecl = nullptr;
    context->sax->resolveEntity = nullptr;
    doctype_seen = false;
    // The explicit "UTF-8" overrides the encoding named in the XML declaration. The text has been
    // decoded by then, and applying a declared windows-1251, say, would decode it a second time.
    // XML_PARSE_NOCDATA turns CDATA sections into plain text nodes.
    xmlDocPtr doc = xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    std::string problem;
    // Tested first because a stopped parse also fails as malformed, which would hide the real
    // reason behind a general XML error.
    if (doctype_seen) {
        problem = "XML document type declarations are not allowed";
    } else if (!doc || !context->wellFormed) {
        // The error record belongs to the context, so its message is copied into `problem` before
        // the context is freed.
        const xmlError* error = xmlCtxtGetLastError(context);
        problem = error && error->message ? fmt::format("XML error at line {}: {}", error->line, error->message)
                                          : std::string("XML error");
        while (!problem.empty() && (problem.back() == '\n' || problem.back() == ' ')) problem.pop_back();
    }
    xmlFreeParserCtxt(context);
    if (!problem.empty()) {
        // Freeing the context does not free the tree, so a tree that is not handed out has to be
        // released here.
        if (doc) xmlFreeDoc(doc);
        throw Error(problem);
    }
    return doc;
}

std::string gunzip(std::string_view data, std::uint64_t limit) {
    std::string out;
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
    // ones. From here on each way out must call inflateEnd.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw Error("Could not start gzip decompression");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[65536];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        int result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Checked after every chunk, so a small file that expands enormously is given up at most
        // one 64 KiB buffer beyond the limit. Output of exactly `limit` bytes still passes.
        if (out.size() > limit) {
            inflateEnd(&stream);
            throw text_error("Ответ превышает лимит размера ресурса", "The response exceeds the resource size limit");
        }
        if (result == Z_STREAM_END) {
            // Another member follows when gzip's magic bytes do.
            if (stream.avail_in >= 2 && stream.next_in[0] == 0x1F && stream.next_in[1] == 0x8B) {
                // The reset keeps next_in and avail_in, so inflation goes on at the next member
                // and its output is appended to the same string. Trailing bytes that do not start
                // with the magic pair are ignored.
                inflateReset(&stream);
                continue;
            }
            break;
        }
        // Z_BUF_ERROR means that no progress was possible. With the input used up and no end of
        // stream seen, the data was cut short; empty input ends here too.
        if (result == Z_BUF_ERROR && stream.avail_in == 0) {
            inflateEnd(&stream);
            throw Error("gzip data ended early");
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            std::string message = stream.msg ? std::string("gzip: ") + stream.msg : std::string("gzip data is damaged");
            inflateEnd(&stream);
            throw Error(message);
        }
    }
    inflateEnd(&stream);
    return out;
}

namespace {

// The entries of one sitemap document: page URLs, or the documents of an
// index.
struct Entries {
    bool index = false;
    std::vector<url::Url> urls;
};

// One discovery: the sitemap documents queued and fetched, the page URLs
// accepted so far, and how many URLs each reason has left out.
class Discovery {
public:
    Discovery(Fetcher& fetcher, const scope::Scope& scope, Report& report)
        : fetcher_(fetcher), scope_(scope), report_(report), start_(scope.start()),
          default_url_(url::Url::parse_or_throw("/sitemap.xml", &start_)),
          robots_url_(url::Url::parse_or_throw("/robots.txt", &start_)) {}

    // To be called once per object, since the accepted URLs are moved out on return.
    std::vector<url::Url> run();

private:
    void queue_robots_sitemaps();
    std::optional<Entries> read(const url::Url& document);
    bool take(const url::Url& document, Entries& entries);
    void omit_url(const url::Url& url, std::string reason);

    Fetcher& fetcher_;
    const scope::Scope& scope_;
    Report& report_;
    // Must stay declared before default_url_ and robots_url_: members are initialised in
    // declaration order, and both URLs are resolved against it.
    const url::Url& start_;
    const url::Url default_url_;
    const url::Url robots_url_;

    std::deque<url::Url> queue_;
    // The hrefs ever put into the queue. They stay after the document is taken out, so indexes
    // that name each other cannot loop.
    std::unordered_set<std::string> queued_;
    std::unordered_set<std::string> fetched_;
    // The hrefs of accepted_, for quick duplicate checks, while the vector keeps the order of
    // discovery.
    std::unordered_set<std::string> accepted_set_;
    std::vector<url::Url> accepted_;
    // URLs named in the report so far for each reason text; a count stops rising at 25.
    std::unordered_map<std::string, std::size_t> omitted_;
};

// The documents robots.txt names, else the site's /sitemap.xml, each read
// in turn, an index adding its documents to the queue.
std::vector<url::Url> Discovery::run() {
    queue_robots_sitemaps();
    // Also reached when robots.txt could not be read or names only documents of other origins.
    if (queue_.empty()) {
        queue_.push_back(default_url_);
        queued_.insert(default_url_.href());
    }
    while (!queue_.empty()) {
        cancel::check();
        url::Url document = std::move(queue_.front());
        queue_.pop_front();
        if (fetched_.count(document.href())) continue;
        if (fetched_.size() >= kDocuments) {
            issue(report_, document, limit_text());
            return std::move(accepted_);
        }
        // Recorded before the fetch, so a document that fails counts towards kDocuments as well.
        fetched_.insert(document.href());
        std::optional<Entries> entries;
        try {
            entries = read(document);
        } catch (const Error& error) {
            // A stop request can surface as an Error from the fetch. Checking first lets it end
            // the discovery instead of being reported as an unreadable sitemap.
            cancel::check();
            issue(report_, document,
                  fmt::format("{}: {}", i18n::text("Не удалось прочитать карту сайта", "Could not read the sitemap"),
                              error.full()));
            // Once the fetcher reports overload, the remaining queue is dropped and the pages
            // accepted so far are returned.
            if (fetcher_.overloaded()) return std::move(accepted_);
            continue;
        }
        // An empty optional is the missing default sitemap, which is passed over without an issue.
        if (entries && !take(document, *entries)) return std::move(accepted_);
    }
    return std::move(accepted_);
}

// The "Sitemap:" lines of robots.txt that name a document of the start's
// origin, up to the document limit; none when the rules cannot be read.
void Discovery::queue_robots_sitemaps() {
    std::shared_ptr<const std::string> rules;
    try {
        rules = fetcher_.block_on(fetcher_.robots_rules_async(start_, scope_));
    } catch (const Error&) {
        cancel::check();
    }
    if (!rules) return;
    std::string_view text = *rules;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Everything from "#" on is a comment in robots.txt, so a fragment in a sitemap URL is cut
        // off too.
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        // The first colon ends the key, so the colon after the URL's scheme stays in the value.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (!http::ascii_iequal(key, "sitemap")) continue;
        std::optional<url::Url> value;
        try {
            value = validate_url(line.substr(colon + 1));
        } catch (const Error&) {
            continue;
        }
        // The origin is tested first, so a foreign URL never enters queued_; the failed insert
        // then drops a repeated line.
        if (!same_origin(*value, start_) || !queued_.insert(value->href()).second) continue;
        queue_.push_back(std::move(*value));
        if (queue_.size() >= kDocuments) {
            issue(report_, robots_url_, limit_text());
            break;
        }
    }
}

// Fetches one document, gzipped or not, and reads its entries; none when
// the site has no /sitemap.xml.
std::optional<Entries> Discovery::read(const url::Url& document) {
    Fetched answer = fetcher_.block_on(fetcher_.fetch_async(document, {}, scope::Role::Sitemap, scope_,
                                                            DownloadContext{kDocumentLimit, nullptr, true}, nullptr));
    // Only the default address may be absent quietly. A 404 for any other document becomes the
    // error "HTTP 404" in the report.
    if ((answer.status == 404 || answer.status == 410) && document.href() == default_url_.href()) return std::nullopt;
    if (answer.status < 200 || answer.status > 299) throw Error(fmt::format("HTTP {}", answer.status));
    std::string bytes = std::move(answer.body);
    // Gzip is recognised by its two magic bytes, whatever the URL's ending or the content type
    // says.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
        static_cast<unsigned char>(bytes[1]) == 0x8B)
        bytes = gunzip(bytes, kDocumentLimit);
    std::string text = decode(bytes, answer.content_type);
    Document parsed{parse_xml(text)};
    const xmlNode* root = xmlDocGetRootElement(parsed.doc);
    std::string_view name = root ? text_of(root->name) : std::string_view();
    std::optional<std::string_view> ns;
    if (root && root->ns && root->ns->href) ns = text_of(root->ns->href);
    // A root without a namespace is accepted, but one in a namespace other than kNamespace is
    // refused.
    if (!root || (name != "urlset" && name != "sitemapindex") || (ns && *ns != kNamespace))
        throw text_error("Ожидается XML-карта сайта или индекс карт", "Expected an XML sitemap or sitemap index");
    Entries entries;
    entries.index = name == "sitemapindex";
    entries.urls = parse(*root, entries.index ? "sitemap" : "url", ns);
    return entries;
}

// Takes the entries of `document`: an index's documents into the queue, a
// sitemap's pages that the scope and robots.txt allow into the answer.
// False when the clock or the page limit ends the discovery.
bool Discovery::take(const url::Url& document, Entries& entries) {
    for (url::Url& entry : entries.urls) {
        cancel::check();
        if (fetcher_.clock_seconds() >= 600) {
            issue(report_, document,
                  std::string(i18n::text("Достигнут лимит URL или времени; обход остановлен",
                                         "Stopped crawling at the URL or time limit")));
            return false;
        }
        if (entries.index) {
            if (!same_origin(entry, start_) || fetched_.count(entry.href()) || queued_.count(entry.href())) continue;
            // This limits the waiting queue, while run limits the fetched total. With an empty
            // queue, an index of 20 new documents queues 16 and reports the limit; run, having
            // counted the index itself, then reads 15 of them before its own limit ends the
            // discovery.
            if (queue_.size() >= kDocuments) {
                issue(report_, document, limit_text());
                break;
            }
            // The href is stored before the move, which leaves `entry` unusable.
            queued_.insert(entry.href());
            queue_.push_back(std::move(entry));
            continue;
        }
        if (auto reason = scope_.blocked(entry, scope::Role::Page)) {
            // The reason is recognised by its text in the current language, so these strings must
            // match the ones scope_.blocked returns or skipped_external stops counting.
            if (*reason == i18n::text("Переход за пределы сайта заблокирован", "Blocked a link outside the site") ||
                *reason == i18n::text("Переход за пределы раздела заблокирован",
                                      "Blocked a request outside the site section"))
                ++report_.skipped_external;
            omit_url(entry, std::move(*reason));
            continue;
        }
        // Asked only for URLs the scope allows. An Error thrown here is not caught by run, so it
        // ends the whole discovery.
        if (!fetcher_.block_on(fetcher_.allowed_async(entry, scope_))) {
            omit_url(entry, std::string(i18n::text("Запрещено robots.txt", "Blocked by robots.txt")));
            continue;
        }
        if (accepted_set_.count(entry.href())) continue;
        // Comes after the duplicate check, so with 2000 pages accepted a repeated one is still
        // passed over and only a new one stops the discovery.
        if (accepted_.size() >= kPages) {
            issue(report_, document,
                  std::string(i18n::text("Достигнут лимит обнаруженных URL", "The crawl reached the discovered URL limit")));
            return false;
        }
        accepted_set_.insert(entry.href());
        accepted_.push_back(std::move(entry));
    }
    return true;
}

// The first 25 URLs left out for one reason are named in the report; the
// rest are only counted.
void Discovery::omit_url(const url::Url& url, std::string reason) {
    // A new reason starts at zero. The 25th URL for a reason is still named through omit, while
    // the 26th only raises the report's count.
    std::size_t& count = omitted_[reason];
    if (count < 25) {
        ++count;
        omit(report_, Job{url, 0, scope::Role::Page, {}}, std::move(reason));
    } else {
        ++report_.omitted_count;
    }
}

}  // namespace

std::vector<url::Url> discover(Fetcher& fetcher, const scope::Scope& scope, Report& report) {
    return Discovery(fetcher, scope, report).run();
}

}  // namespace wick_core::web::sitemap
