// The S3 capture and the connection probe. A capture lists the selection,
// refuses one that is too large before anything is downloaded, downloads
// every body one after another in listing order with checks that the object
// did not change since it was listed, and describes every listed item in
// "s3-index.jsonl". The probe lists as a capture would, stops at the first
// object and reads its head.
//
// Each run builds its own client and a single-threaded runtime on the
// calling thread; every wait races the job's stop signal. On any failure the
// capture folder is removed with all it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "wick_core/runtime.hpp"
#include "wick_core/s3/client.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/s3/listing.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::s3 {

// The secret access key rule: 1 to 1024 bytes, each printable ASCII (33..126).
bool valid_secret(std::string_view secret);

// Checks bucket (`host`), region, endpoint, prefix (`root`) and access key
// ID (`username`) in this order; throws one message for the first that
// breaks its rule.
void validate(const source::SourceConfig& config);

// Validates the settings and the secret and builds the client: region,
// static credentials, standard retries (3 attempts, 1 s to 20 s), connect
// time-out 10 s, 100 s per request and 30 s per attempt, the endpoint with
// path style when one is set.
ClientHandle configured_client(const source::SourceConfig& config, const SecretString& secret);

// A current-thread runtime with I/O and timers.
std::unique_ptr<runtime::Runtime> runtime();

// How long a body may go without a new piece.
inline constexpr std::chrono::seconds BODY_STALL{30};

// Downloads the whole selection into a new folder "tarnwick-s3-..." (in the
// thread's workspace): "s3-index.jsonl" and one file per body under
// "objects/". Blocks the calling thread. `progress` gets the number of
// entries listed after every listing page.
storage::TempDir capture(const source::SourceConfig& config, const SecretString& secret,
                         const std::function<void(std::uint64_t)>& progress);
boost::asio::awaitable<storage::TempDir> capture_from(ClientHandle client, const source::SourceConfig& config,
                                                      std::function<void(std::uint64_t)> progress);

// GetObject of one listed entry (with its version and If-Match on its ETag)
// into its object file inside `folder`, verified against the listing.
boost::asio::awaitable<index::IndexBody> download(const ClientHandle& client, const std::string& bucket,
                                                  const Entry& entry, const std::filesystem::path& folder,
                                                  transfer::Transfer& tracker,
                                                  std::chrono::nanoseconds stall = BODY_STALL);

// The connection test: settings, secret, a listing up to the first object and
// its HeadObject. Changes nothing anywhere. Blocks the calling thread.
void check_connection(const source::SourceConfig& config, const SecretString& secret);
boost::asio::awaitable<void> probe(ClientHandle client, const source::SourceConfig& config);

// For tests only: every client built from now on trusts `ca_file` instead of
// the system's store and connects as the curl connect-to entry says (empty
// texts restore the defaults). Not reachable from any setting.
void use_test_peer(std::string ca_file, std::string connect_to = {});

}  // namespace wick_core::s3
