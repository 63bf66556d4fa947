// S3 download speed: a backup of a bucket on a loopback moto server (over
// HTTPS with a test CA) through the live source, which captures the bucket
// and then writes and verifies the archive, against `rclone copy` fetching
// the same bucket into a local folder in the same run. Our capture downloads
// one object at a time, so rclone runs with one transfer, one checker and
// one stream per file.
//
// The bucket holds 1,000 small objects (a quarter of the bytes) and three
// large ones, 1 GiB in all; TARNWICK_BENCH_MIB changes the size. Each backup
// runs in a child process so that its peak resident memory can be reported,
// once for a bucket of one 16 MiB object and once for one of the large ones:
// it must not grow with the object's size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/moto.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

int main() try {
    if (std::string why = tarnwick_test::moto_unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    if (tarnwick_test::run("rclone version >/dev/null 2>&1") != 0) {
        std::printf("skipped: rclone is missing (see scripts/setup)\n");
        return 0;
    }
    const std::uint64_t mib = bench_mib(1024);
    const std::uint64_t small_total = (mib << 20) / 4;
    const std::uint64_t small = std::max<std::uint64_t>(small_total / 1000, 1);
    const std::uint64_t large = std::max<std::uint64_t>(((mib << 20) - small_total) / 3, 1);

    tarnwick_test::MotoServer moto({});
    s3::use_test_peer(moto.ca().string());
    // Varied bytes, different for every object. Without checksums of the
    // SDK's own, whose chunked uploads moto takes minutes to decode.
    moto.python(fmt::format(R"PY(
import random
s3 = boto3.client("s3", endpoint_url=ENDPOINT, region_name="us-east-1", aws_access_key_id="testing",
                  aws_secret_access_key="testing", verify=CA,
                  config=Config(s3={{"addressing_style": "path"}}, request_checksum_calculation="when_required"))
def body(seed, size):
    block = random.Random(seed).randbytes(min(size, 1 << 20))
    return (block * (size // len(block) + 1))[:size]
s3.create_bucket(Bucket="bench")
for i in range(1000):
    s3.put_object(Bucket="bench", Key="pages/%02d/page-%04d.html" % (i % 40, i), Body=body(i, {small}))
for i in range(3):
    s3.put_object(Bucket="bench", Key="media/video-%d.bin" % i, Body=body(10000 + i, {large}))
s3.create_bucket(Bucket="one-small")
s3.put_object(Bucket="one-small", Key="file.bin", Body=body(20000, 16 << 20))
)PY",
                            fmt::arg("small", small), fmt::arg("large", large)));

    source::SourceConfig config;
    config.kind = "s3";
    config.host = "bench";
    config.username = moto.access_key();
    config.s3.region = "us-east-1";
    config.s3.endpoint = moto.endpoint();

    tarnwick_test::TempDir work("tarnwick-s3-bench-");
    // A backup in a child process; the child leaves the seconds its capture
    // took in a file, so that the archive's share can be told apart.
    struct Backup {
        ChildRun run;
        double capture_seconds = 0;
    };
    const fs::path capture_time = work.path() / "capture-seconds";
    auto backup = [&](const std::string& bucket, const std::string& prefix) {
        source::SourceConfig c = config;
        c.host = bucket;
        c.root = prefix;
        fs::path folder = work.path() / uuid::new_v4();
        fs::create_directories(folder);
        Backup out;
        out.run = in_child([&] {
            // Under a stop handle, as the backup run captures.
            cancel::Cancellation cancellation;
            auto scope = cancellation.enter();
            std::optional<source::Source> source;
            double seconds = seconds_of([&] { source.emplace(source::Source::connect(c, SecretString(moto.secret()))); });
            tarnwick_test::write_file(capture_time, fmt::format("{}", seconds));
            snapshot::create_incremental_with_progress(*source, uuid::new_v4(), "s3", folder, uuid::new_v4(),
                                                       std::nullopt, [](const snapshot::ArchiveProgress&) {});
        });
        out.capture_seconds = std::strtod(tarnwick_test::read_file(capture_time).c_str(), nullptr);
        fs::remove_all(folder);
        return out;
    };

    // rclone with a throw-away configuration naming the moto endpoint, the
    // test CA as the only trusted one, and an environment of its own (no
    // proxies, no CA bundle of the AWS SDK's).
    const fs::path rclone_config = work.path() / "rclone.conf";
    tarnwick_test::write_file(rclone_config, fmt::format("[moto]\ntype = s3\nprovider = Other\nendpoint = {}\n"
                                                         "region = us-east-1\nforce_path_style = true\n"
                                                         "access_key_id = {}\nsecret_access_key = {}\n",
                                                         moto.endpoint(), moto.access_key(), moto.secret()));
    const fs::path copy = work.path() / "copy";
    auto rclone = [&] {
        std::string command = fmt::format(
            "env -i PATH=/usr/bin:/bin HOME={} rclone copy --config {} --ca-cert {} --transfers 1 --checkers 1 --multi-thread-streams 0 "
            "--cache-dir {} -q moto:bench {} 2>&1",
            tarnwick_test::sh_quote(work.path().string()), tarnwick_test::sh_quote(rclone_config.string()),
            tarnwick_test::sh_quote(moto.ca().string()),
            tarnwick_test::sh_quote((work.path() / "rclone-cache").string()),
            tarnwick_test::sh_quote(copy.string()));
        double seconds = seconds_of([&] {
            std::string output;
            if (tarnwick_test::run(command, &output) != 0) throw Error("rclone copy failed: " + output);
        });
        fs::remove_all(copy);
        return seconds;
    };

    // Taking turns, the faster of two rounds of each counts, so that a
    // neighbour's burst on a shared machine does not decide the ratio.
    double theirs = rclone();
    Backup ours = backup("bench", "");
    theirs = std::min(theirs, rclone());
    Backup second = backup("bench", "");
    if (second.run.seconds < ours.run.seconds) ours = second;

    const double mib_total = static_cast<double>(mib);
    std::printf("bucket: %llu MiB, 1000 small objects of %llu bytes and 3 of %llu bytes\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(small),
                static_cast<unsigned long long>(large));
    std::printf("rclone copy, one transfer: %.2f s (%.0f MiB/s)\n", theirs, mib_total / theirs);
    std::printf("backup (capture, archive written and verified): %.2f s (%.0f MiB/s), of which the capture %.2f s\n",
                ours.run.seconds, mib_total / ours.run.seconds, ours.capture_seconds);
    std::printf("time ratio ours/rclone: %.2f (goal <= 1)\n", ours.run.seconds / theirs);

    Backup small_run = backup("one-small", "");
    Backup large_run = backup("bench", "media/video-0.bin");
    std::printf("peak memory: %ld KiB for a 16 MiB object, %ld KiB for a %llu MiB object, %ld KiB for the bucket\n",
                small_run.run.peak_kib, large_run.run.peak_kib, static_cast<unsigned long long>(large >> 20),
                ours.run.peak_kib);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
}
