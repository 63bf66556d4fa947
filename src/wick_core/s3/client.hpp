// The S3 client: requests signed with AWS Signature Version 4 from static
// credentials, sent over the runtime's HTTP exchanges, retried in the
// standard way (at most 3 attempts, back-off from 1 s up to 20 s), with the
// time-outs of the settings. Answers are XML, read with libxml2.
//
// Addressing: with an endpoint, path style (the bucket is the first path
// segment below the endpoint's path); without one, the Amazon S3 endpoint of
// the region, virtual-host style for bucket names without dots and path
// style for dotted names, so that the wildcard certificate always holds.
//
// The client never writes to a bucket: it sends GET and HEAD only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wick_core/error.hpp"
#include "wick_core/runtime.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::s3 {

// Why one S3 request failed: the service answered with a status (and maybe
// an error code), or no answer came at all (the request was not built or not
// sent, the connection or TLS failed, a time-out struck).
class RequestFailure final : public Cause {
public:
    enum class Kind { Answer, NoAnswer };
    RequestFailure(Kind kind, long status, std::optional<std::string> code, std::string text)
        : kind_(kind), status_(status), code_(std::move(code)), text_(std::move(text)) {}
    std::string message() const override;
    Kind kind() const { return kind_; }
    long status() const { return status_; }
    const std::optional<std::string>& code() const { return code_; }

private:
    Kind kind_;
    long status_;
    std::optional<std::string> code_;
    std::string text_;
};

Error answer_failure(long status, std::optional<std::string> code);
Error no_answer(std::string text);

struct ClientSettings {
    std::string region;
    std::string endpoint;  // empty: Amazon S3 of the region
    std::string access_key_id;
    SecretString secret_access_key;
    int max_attempts = 3;
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{20000};
    std::chrono::milliseconds connect_timeout{10000};
    // One request including its retries, and one attempt, until the answer's
    // head has arrived.
    std::chrono::milliseconds operation_timeout{100000};
    std::chrono::milliseconds attempt_timeout{30000};
    // Trust this certificate file instead of the system's store (tests only).
    std::string ca_file;
    // A curl connect-to entry (tests only).
    std::string connect_to;
};

// One S3 request before signing.
struct S3Request {
    std::string method = "GET";
    std::string bucket;
    std::optional<std::string> key;  // none: the bucket itself
    std::vector<std::pair<std::string, std::string>> query;  // raw names and values
    std::vector<std::pair<std::string, std::string>> headers;  // further signed headers, names in lower case
};

class Client {
public:
    explicit Client(ClientSettings settings);

    // The URL and the Host header `request` goes to.
    std::pair<std::string, std::string> locate(const S3Request& request) const;

    // Sends `request` until an attempt gets a 2xx head (or retries run out);
    // the body is left for the caller to read. Throws an Error whose cause is
    // a RequestFailure; a stop of the awaiting coroutine passes through.
    boost::asio::awaitable<std::shared_ptr<runtime::Exchange>> send(const S3Request& request) const;

    // `send` and the whole body of the answer (at most 64 MiB), read within
    // the attempt's time-out; a body that breaks off is retried like a
    // failed attempt.
    boost::asio::awaitable<std::string> fetch(const S3Request& request) const;

    const ClientSettings& settings() const { return settings_; }

private:
    struct Answer {
        std::shared_ptr<runtime::Exchange> exchange;
        std::string body;
    };
    boost::asio::awaitable<Answer> attempts(const S3Request& request, bool whole_body) const;
    ClientSettings settings_;
};

using ClientHandle = std::shared_ptr<const Client>;

// A parsed XML answer: the root element's local name and, for each child
// element, its local name and text, in document order (nested elements as
// one more level of the same).
struct XmlNode {
    std::string name;
    std::string text;
    std::vector<XmlNode> children;

    // The text of the first child named `child`, if there is one.
    std::optional<std::string> field(std::string_view child) const;
    const XmlNode* first(std::string_view child) const;
};

// Parses an S3 answer without loading external entities or DTDs; none when
// the text is not well-formed XML.
std::optional<XmlNode> parse_xml(std::string_view text);

}  // namespace wick_core::s3
