#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/source/config.hpp"

using namespace wick_core;
using tarnwick_test::error_in_both;

namespace {

using Pair = std::pair<std::string, std::string>;
const Pair OK{"no error", "no error"};
const Pair BUCKET{"Введите имя бакета S3 общего назначения", "Enter the name of a general purpose S3 bucket"};
const Pair REGION{"Введите регион S3", "Enter the S3 region"};
const Pair ENDPOINT{"Укажите адрес S3 по HTTPS без учётных данных, параметров и фрагмента",
                    "Enter an HTTPS endpoint without credentials, query parameters, or a fragment"};
const Pair PREFIX{"Префикс S3 должен занимать не более 1024 байт", "The S3 prefix cannot exceed 1024 bytes"};
const Pair ACCESS_KEY{"Введите идентификатор ключа доступа S3", "Enter an S3 access key ID"};

source::SourceConfig valid() {
    source::SourceConfig config;
    config.kind = "s3";
    config.root = "backups/";
    config.host = "my-bucket";
    config.username = "AKIAIOSFODNN7EXAMPLE";
    config.s3.region = "us-east-1";
    return config;
}

}  // namespace

TEST(S3Validate, ChecksEachRuleInOrder) {
    using Change = void (*)(source::SourceConfig&);
    struct Case {
        const char* what;
        Change change;
        Pair expected;
    };
    const Case cases[] = {
        {"valid", [](source::SourceConfig&) {}, OK},
        // Bucket
        {"three bytes", [](source::SourceConfig& c) { c.host = "abc"; }, OK},
        {"63 bytes", [](source::SourceConfig& c) { c.host = std::string(63, 'a'); }, OK},
        {"IPv4 form", [](source::SourceConfig& c) { c.host = "192.168.1.1"; }, OK},
        {"xn-- start", [](source::SourceConfig& c) { c.host = "xn--bucket"; }, OK},
        {"dots", [](source::SourceConfig& c) { c.host = "my.bucket.v2"; }, OK},
        {"two bytes", [](source::SourceConfig& c) { c.host = "ab"; }, BUCKET},
        {"64 bytes", [](source::SourceConfig& c) { c.host = std::string(64, 'a'); }, BUCKET},
        {"empty", [](source::SourceConfig& c) { c.host = ""; }, BUCKET},
        {"upper case", [](source::SourceConfig& c) { c.host = "My-bucket"; }, BUCKET},
        {"two dots", [](source::SourceConfig& c) { c.host = "my..bucket"; }, BUCKET},
        {"--x-s3", [](source::SourceConfig& c) { c.host = "my-bucket--x-s3"; }, BUCKET},
        {"leading hyphen", [](source::SourceConfig& c) { c.host = "-bucket"; }, BUCKET},
        {"trailing dot", [](source::SourceConfig& c) { c.host = "bucket."; }, BUCKET},
        {"underscore", [](source::SourceConfig& c) { c.host = "my_bucket"; }, BUCKET},
        {"non-ASCII", [](source::SourceConfig& c) { c.host = "бакет"; }, BUCKET},
        // Region
        {"empty region", [](source::SourceConfig& c) { c.s3.region = ""; }, REGION},
        {"underscore region", [](source::SourceConfig& c) { c.s3.region = "us_east_1"; }, REGION},
        {"upper-case region", [](source::SourceConfig& c) { c.s3.region = "US-EAST-1"; }, REGION},
        {"64-byte region", [](source::SourceConfig& c) { c.s3.region = std::string(64, 'r'); }, OK},
        {"65-byte region", [](source::SourceConfig& c) { c.s3.region = std::string(65, 'r'); }, REGION},
        // Endpoint
        {"port and path", [](source::SourceConfig& c) { c.s3.endpoint = "https://minio.local:9000/s3/"; }, OK},
        {"IP host", [](source::SourceConfig& c) { c.s3.endpoint = "https://127.0.0.1:9000"; }, OK},
        {"plain http", [](source::SourceConfig& c) { c.s3.endpoint = "http://minio.local"; }, ENDPOINT},
        {"HTTPS upper case", [](source::SourceConfig& c) { c.s3.endpoint = "HTTPS://minio.local"; }, OK},
        {"user name", [](source::SourceConfig& c) { c.s3.endpoint = "https://user@minio.local"; }, ENDPOINT},
        {"password only", [](source::SourceConfig& c) { c.s3.endpoint = "https://:pw@minio.local"; }, ENDPOINT},
        {"query", [](source::SourceConfig& c) { c.s3.endpoint = "https://minio.local/?a=1"; }, ENDPOINT},
        {"bare question mark", [](source::SourceConfig& c) { c.s3.endpoint = "https://minio.local/?"; }, ENDPOINT},
        {"bare hash", [](source::SourceConfig& c) { c.s3.endpoint = "https://minio.local#"; }, ENDPOINT},
        {"not a URL", [](source::SourceConfig& c) { c.s3.endpoint = "minio.local"; }, ENDPOINT},
        {"no host", [](source::SourceConfig& c) { c.s3.endpoint = "https://"; }, ENDPOINT},
        // Prefix
        {"1024-byte prefix", [](source::SourceConfig& c) { c.root = std::string(1024, 'p'); }, OK},
        {"1025-byte prefix", [](source::SourceConfig& c) { c.root = std::string(1025, 'p'); }, PREFIX},
        {"multi-byte prefix",
         [](source::SourceConfig& c) {
             c.root = "";
             for (int i = 0; i < 512; ++i) c.root += "я";  // 1024 bytes, 512 characters
         },
         OK},
        {"multi-byte prefix over",
         [](source::SourceConfig& c) {
             c.root = "p";
             for (int i = 0; i < 512; ++i) c.root += "я";
         },
         PREFIX},
        {"empty prefix", [](source::SourceConfig& c) { c.root = ""; }, OK},
        // Access key ID
        {"key id chars", [](source::SourceConfig& c) { c.username = "a-b.c@d_E9"; }, OK},
        {"256-byte key id", [](source::SourceConfig& c) { c.username = std::string(256, 'K'); }, OK},
        {"257-byte key id", [](source::SourceConfig& c) { c.username = std::string(257, 'K'); }, ACCESS_KEY},
        {"key id space", [](source::SourceConfig& c) { c.username = "AKIA EXAMPLE"; }, ACCESS_KEY},
        {"empty key id", [](source::SourceConfig& c) { c.username = ""; }, ACCESS_KEY},
        {"key id slash", [](source::SourceConfig& c) { c.username = "AKIA/1"; }, ACCESS_KEY},
        // The first failing rule decides.
        {"bucket and region",
         [](source::SourceConfig& c) {
             c.host = "X";
             c.s3.region = "";
         },
         BUCKET},
        {"endpoint and key id",
         [](source::SourceConfig& c) {
             c.s3.endpoint = "http://x";
             c.username = "";
         },
         ENDPOINT},
        {"prefix and key id",
         [](source::SourceConfig& c) {
             c.root = std::string(2000, 'p');
             c.username = "";
         },
         PREFIX},
    };
    for (const auto& c : cases) {
        source::SourceConfig config = valid();
        c.change(config);
        EXPECT_EQ(error_in_both([&] { s3::validate(config); }), c.expected) << c.what;
    }
}
