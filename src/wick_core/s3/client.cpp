/*
 * Sends signed S3 requests with retries and reads the XML that comes back. `send` and `fetch` both
 * go through `attempts`, which resolves the address once, then signs and sends anew for each try;
 * they differ only in whether the body is read inside the retry loop. Failures are turned into a
 * `RequestFailure`, and `retryable` decides from its kind, status and code whether another try
 * follows. `Client` keeps nothing but its settings, which do not change after construction.
 */
#include "wick_core/s3/client.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "wick_core/s3/signing.hpp"
#include "wick_core/url.hpp"

namespace wick_core::s3 {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

constexpr std::size_t MAX_ERROR_BODY = 1024 * 1024;
constexpr std::size_t MAX_ANSWER = 64 * 1024 * 1024;

// The code matters where the status alone would not allow a retry: 400 with "RequestTimeout" is
// tried again, 403 with "AccessDenied" is not. HEAD answers bring no code, so there the status
// decides.
bool retryable(const RequestFailure& failure) {
    if (failure.kind() == RequestFailure::Kind::NoAnswer) return true;
    long status = failure.status();
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) return true;
    static constexpr std::string_view CODES[] = {"SlowDown",        "Throttling",          "ThrottlingException",
                                                 "RequestTimeout",  "InternalError",       "ServiceUnavailable",
                                                 "RequestLimitExceeded", "TooManyRequestsException"};
    const auto& code = failure.code();
    return code && std::find(std::begin(CODES), std::end(CODES), *code) != std::end(CODES);
}

// Standard back-off: a random share of min(largest, initial * 2^(attempt-1)).
Clock::duration backoff(const ClientSettings& settings, int attempt) {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // `attempt` counts from 1 and must stay within 32 for the shift. With the default settings the
    // ceiling is 1000 ms for 1, 2000 ms for 2, and for 6 the 32000 ms are cut to 20000. The random
    // share can bring the pause close to zero.
    double ceiling = std::min<double>(static_cast<double>(settings.max_backoff.count()),
                                      static_cast<double>(settings.initial_backoff.count()) * (1u << (attempt - 1)));
    std::uniform_real_distribution<double> share(0.0, 1.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ceiling * share(random)));
}

// None unless the root element is "Error" with a non-empty "Code", so an HTML page from a proxy is
// reported by its status alone.
std::optional<std::string> error_code(std::string_view body) {
    auto root = parse_xml(body);
    if (!root || root->name != "Error") return std::nullopt;
    auto code = root->field("Code");
    if (!code || code->empty()) return std::nullopt;
    return code;
}

const RequestFailure* failure_of(const Error& error) { return error.find<RequestFailure>(); }

// Recurses once per nesting level. libxml2 keeps the namespace apart from `name`, so names compare
// without a prefix. Only a node's own text is joined: <a>x<b>y</b>z</a> gives "xz" for a and "y"
// for b.
XmlNode read_node(xmlNode* node) {
    XmlNode out;
    out.name = reinterpret_cast<const char*>(node->name);
    for (xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            out.children.push_back(read_node(child));
        } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->content) out.text += reinterpret_cast<const char*>(child->content);
        }
    }
    return out;
}

}  // namespace

std::string RequestFailure::message() const {
    if (kind_ == Kind::NoAnswer) return text_;
    if (code_) return fmt::format("HTTP {} {}", status_, *code_);
    return fmt::format("HTTP {}", status_);
}

Error answer_failure(long status, std::optional<std::string> code) {
    return Error::make<RequestFailure>(RequestFailure::Kind::Answer, status, std::move(code), std::string());
}

// Status 0 stands for the absent HTTP status; `message` then shows the text alone.
Error no_answer(std::string text) {
    return Error::make<RequestFailure>(RequestFailure::Kind::NoAnswer, 0, std::nullopt, std::move(text));
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

// Returns the path first and the host second; both are strings, so the compiler would not notice a
// swap. The path is already encoded and goes unchanged into both the signature and the URL.
std::pair<std::string, std::string> Client::locate(const S3Request& request) const {
    std::string host;
    std::string path;
    const std::string key = request.key ? signing::uri_encode(*request.key, true) : std::string();
    if (!settings_.endpoint.empty()) {
        auto endpoint = url::Url::parse(settings_.endpoint);
        if (!endpoint) throw no_answer("The S3 endpoint is not a URL");
        host = endpoint->host();
        // Trailing slashes are removed so that joining does not double them: "/base/" with bucket
        // "b" and key "k" gives "/base/b/k", and a bare "/" gives "/b/k".
        std::string base(endpoint->pathname());
        while (!base.empty() && base.back() == '/') base.pop_back();
        path = base + "/" + signing::uri_encode(request.bucket, false);
        if (request.key) path += "/" + key;
    } else if (request.bucket.find('.') == std::string::npos) {
        // Bucket "logs" in "eu-west-1" goes to "logs.s3.eu-west-1.amazonaws.com", with "/" as the
        // path when there is no key.
        host = fmt::format("{}.s3.{}.amazonaws.com", request.bucket, settings_.region);
        path = "/" + key;
    } else {
        host = fmt::format("s3.{}.amazonaws.com", settings_.region);
        path = "/" + request.bucket;
        if (request.key) path += "/" + key;
    }
    return {std::move(path), std::move(host)};
}

asio::awaitable<std::shared_ptr<runtime::Exchange>> Client::send(const S3Request& request) const {
    Answer answer = co_await attempts(request, false);
    co_return std::move(answer.exchange);
}

asio::awaitable<std::string> Client::fetch(const S3Request& request) const {
    Answer answer = co_await attempts(request, true);
    co_return std::move(answer.body);
}

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Client::Answer> Client::attempts(const S3Request& request, bool whole_body) const {
    auto [path, host] = locate(request);
    // The same canonical text is signed and put in the URL; if the two differed, the service would
    // compute another signature and refuse the request.
    const std::string query = signing::canonical_query(request.query);
    runtime::HttpRequest http;
    http.method = request.method;
    http.url = "https://" + host + path + (query.empty() ? "" : "?" + query);
    http.connect_timeout = settings_.connect_timeout;
    http.ca_file = settings_.ca_file;
    http.connect_to = settings_.connect_to;
    // The cast requires the awaiting coroutine to run on an `io_context` executor.
    auto& context = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());

    // One deadline for all attempts and the pauses between them.
    const Clock::time_point operation_end = Clock::now() + settings_.operation_timeout;
    std::optional<Error> last;
    for (int attempt = 1; attempt <= settings_.max_attempts; ++attempt) {
        if (attempt > 1) {
            // The second attempt waits under the ceiling for 1, the third under that for 2. If the
            // pause would reach the deadline, the loop ends without sleeping and the previous
            // attempt's failure is thrown.
            Clock::duration pause = backoff(settings_, attempt - 1);
            if (Clock::now() + pause >= operation_end) break;
            co_await runtime::sleep(pause);
        }
        signing::Request signed_request{request.method, path, query, {}, std::string(signing::EMPTY_PAYLOAD)};
        // Taken anew for each attempt because the time is part of the signature, and S3 rejects
        // requests whose time is too far from its own.
        const std::string date = signing::amz_date_now();
        signed_request.headers["host"] = host;
        signed_request.headers["x-amz-content-sha256"] = std::string(signing::EMPTY_PAYLOAD);
        signed_request.headers["x-amz-date"] = date;
        // A header of the request replaces a default of the same name. This must happen before
        // signing, since the signature covers this whole set.
        for (const auto& [name, value] : request.headers) signed_request.headers[name] = value;
        const std::string authorization = signing::authorization(
            signed_request, {settings_.access_key_id, settings_.secret_access_key.view(), settings_.region}, date);
        // `http` is reused between attempts, so the old signature has to go. The authorization
        // header is added last because it cannot be part of what it signs.
        http.headers.clear();
        for (const auto& [name, value] : signed_request.headers) http.headers.emplace_back(name, value);
        http.headers.emplace_back("authorization", authorization);

        // An attempt that starts 80 s into a 100 s operation gets 20 s instead of its usual 30.
        const Clock::time_point attempt_end = std::min(operation_end, Clock::now() + settings_.attempt_timeout);
        Answer answer;
        try {
            answer.exchange = runtime::Exchange::start(context, http);
            co_await answer.exchange->head(attempt_end);
        } catch (const Error& error) {
            last = no_answer(error.full());
            continue;
        }
        const long status = answer.exchange->response().status;
        if (status >= 200 && status < 300) {
            // From here the caller reads the body, and a failure there is no longer retried.
            if (!whole_body) co_return answer;
            // Nothing of the body has reached the caller yet: an answer that
            // breaks off is retried like a failed attempt.
            try {
                answer.body = co_await answer.exchange->rest(MAX_ANSWER, attempt_end);
                co_return answer;
            } catch (const Error& error) {
                last = no_answer(error.full());
                continue;
            }
        }
        std::optional<std::string> code;
        // An answer to HEAD has no body to take a code from. For other methods, a failure to read
        // the body is ignored because the status is enough to go on.
        if (request.method != "HEAD") {
            try {
                code = error_code(co_await answer.exchange->rest(MAX_ERROR_BODY, attempt_end));
            } catch (const Error&) {
            }
        }
        Error failure = answer_failure(status, std::move(code));
        // The dereference holds because `answer_failure` has just put a `RequestFailure` into this
        // error.
        if (!retryable(*failure_of(failure))) throw failure;
        last = std::move(failure);
    }
    // Each attempt returns, throws or sets `last`, so it is still empty only when `max_attempts`
    // is below 1.
    if (!last) last = no_answer("No answer within the time limit");
    throw *last;
}
#pragma GCC diagnostic pop

// An empty element gives an empty text and a missing one gives none, so callers can tell them
// apart.
std::optional<std::string> XmlNode::field(std::string_view child) const {
    if (const XmlNode* node = first(child)) return node->text;
    return std::nullopt;
}

// The pointer leads into `children` and is valid only while this node lives and that vector is
// unchanged.
const XmlNode* XmlNode::first(std::string_view child) const {
    for (const auto& node : children)
        if (node.name == child) return &node;
    return nullptr;
}

std::optional<XmlNode> parse_xml(std::string_view text) {
    // libxml2 takes the length as an `int`, so a longer text is refused before the cast could cut
    // it.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "s3.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
    if (!document) return std::nullopt;
    std::optional<XmlNode> out;
    // `read_node` copies all names and texts into strings, so the result outlives the document
    // freed below.
    if (xmlNode* root = xmlDocGetRootElement(document)) out = read_node(root);
    xmlFreeDoc(document);
    return out;
}

}  // namespace wick_core::s3
