// Writes the seed corpora of the fuzz targets:
//   make_seeds <folder>
// fills <folder>/url and <folder>/records with a few URLs and crawl records,
// and <folder>/tar, <folder>/snapshot, <folder>/s3_index and <folder>/age with small valid
// inputs made by our own writers (TAR members, manifests, the S3 index, through
// the archive builders of the tests) and,
// for age, files sealed here with a tiny scrypt work factor that the age
// target accepts. Each snapshot seed is verified by the strict reader before
// it is written, so the corpus starts from archives that pass.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "fuzz_common.hpp"
#include "support/snapshot_archive.hpp"
#include "wick_core/age.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/tar.hpp"
#include "wick_core/web/report.hpp"

namespace {

namespace fs = std::filesystem;
namespace age = wick_core::age;
namespace snapshot = wick_core::snapshot;
namespace tar = wick_core::tar;
using wick_core::fuzz::archive_ids;

using tarnwick_test::snapshot_archive::archive;
using tarnwick_test::snapshot_archive::end;
using tarnwick_test::snapshot_archive::File;
using tarnwick_test::snapshot_archive::manifest;
using tarnwick_test::snapshot_archive::member;
using tarnwick_test::snapshot_archive::pattern;
using tarnwick_test::snapshot_archive::profile;

void save(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// ---------------------------------------------------------------- age

std::vector<std::uint8_t> hmac(const std::uint8_t* key, std::size_t key_size, const std::string& data) {
    std::vector<std::uint8_t> out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// HKDF-SHA-256 with a 32-byte output (one expand round).
std::vector<std::uint8_t> hkdf(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* salt,
                               std::size_t salt_size, const std::string& info) {
    std::uint8_t zero_salt[32] = {};
    std::vector<std::uint8_t> prk = hmac(salt_size ? salt : zero_salt, salt_size ? salt_size : 32,
                                         std::string(reinterpret_cast<const char*>(key), key_size));
    return hmac(prk.data(), prk.size(), info + '\x01');
}

// A passphrase file for `plain` at work factor `log_n`, the payload in
// chunks of age::chunk_size bytes.
std::string seal(const std::string& plain, const std::string& passphrase, int log_n) {
    std::uint8_t file_key[16], salt[16], nonce[16];
    randombytes_buf(file_key, sizeof file_key);
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);

    std::string label = "age-encryption.org/v1/scrypt";
    std::vector<std::uint8_t> full_salt(label.begin(), label.end());
    full_salt.insert(full_salt.end(), salt, salt + sizeof salt);
    std::uint8_t wrap_key[32];
    crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size(),
                                          full_salt.data(), full_salt.size(), std::uint64_t{1} << log_n, 8, 1,
                                          wrap_key, sizeof wrap_key);
    std::uint8_t body[32];
    std::uint8_t zero_nonce[12] = {};
    unsigned long long body_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(body, &body_len, file_key, sizeof file_key, nullptr, 0, nullptr,
                                              zero_nonce, wrap_key);

    std::string header = std::string(age::version_line) + "-> scrypt " + age::base64_encode({salt, sizeof salt}) +
                         " " + std::to_string(log_n) + "\n" + age::base64_encode({body, sizeof body}) + "\n---";
    auto mac = age::header_mac({file_key, sizeof file_key}, header);
    std::string out = header + " " + age::base64_encode(mac) + "\n";
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

    std::vector<std::uint8_t> payload_key = hkdf(file_key, sizeof file_key, nonce, sizeof nonce, "payload");
    std::size_t pos = 0;
    std::uint64_t counter = 0;
    do {
        std::size_t n = std::min(age::chunk_size, plain.size() - pos);
        bool last = pos + n == plain.size();
        std::uint8_t chunk_nonce[12] = {};
        for (int i = 0; i < 8; ++i) chunk_nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
        chunk_nonce[11] = last ? 1 : 0;
        std::vector<std::uint8_t> sealed(n + age::tag_size);
        unsigned long long len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len,
                                                  reinterpret_cast<const std::uint8_t*>(plain.data()) + pos, n,
                                                  nullptr, 0, nullptr, chunk_nonce, payload_key.data());
        out.append(reinterpret_cast<const char*>(sealed.data()), len);
        pos += n;
        ++counter;
    } while (pos < plain.size());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    if (sodium_init() < 0) return 1;
    const fs::path root = argv[1];
    const auto& ids = archive_ids;

    // URLs of the shapes the crawl meets, and crawl records as written.
    {
        const char* urls[] = {"https://user:pass@example.com:8080/a/b/../c?q=1#f", "//example.com/x",
                              "../up?x", "file:///C:/dir/file", "http://[::1]:80/", "https://xn--e1afmkfd.xn--p1ai/"
                              "\xd0\xbf\xd1\x83\xd1\x82\xd1\x8c", "mailto:a@b.test", "https://a.test/%zz%41"};
        int n = 0;
        for (const char* url : urls) save(root / "url" / std::to_string(n++), url);
        namespace web = wick_core::web;
        web::Issue issue;
        issue.url = "https://a.test/missing";
        save(root / "records" / "issue", issue.compact());
        save(root / "records" / "resource", web::Resource{}.compact());
        save(root / "records" / "report", web::Report{}.compact());
        save(root / "records" / "job", web::Job{}.compact());
        save(root / "records" / "checkpoint", web::Checkpoint{}.compact());
    }

    // TAR streams: short and long names, an empty member, a size in the
    // base-256 form, a long name at its 65,535-byte limit.
    {
        std::string plain;
        member(plain, "files/a.txt", "hello");
        member(plain, "files/empty", "");
        end(plain);
        save(root / "tar" / "plain", plain);

        std::string longer;
        member(longer, "files/" + std::string(120, 'n') + "/\xd0\xb6.txt", "long name");
        member(longer, "files/" + std::string(94, 'x'), "exactly 100");
        end(longer);
        save(root / "tar" / "long-name", longer);

        std::string big;
        tar::Header header = tar::Header::gnu(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
        header.set_name("files/huge");
        big.append(reinterpret_cast<const char*>(header.bytes().data()), tar::block_size);
        big.append(tar::block_size, 'd');
        save(root / "tar" / "base-256", big);

        std::string limit;
        member(limit, "files/" + std::string(65'535 - 6, 'l'), "x");
        end(limit);
        save(root / "tar" / "longest-name", limit);
    }

    // Snapshot inputs: archives separated by the marker, the first one the
    // archive under test, the others the bases it may name.
    auto join = [](const std::vector<std::string>& archives) {
        std::string out;
        for (std::size_t i = 0; i < archives.size(); ++i) {
            if (i) out += wick_core::fuzz::separator;
            out += archives[i];
        }
        return out;
    };
    auto snapshot_seed = [&](const std::string& name, const std::vector<std::string>& archives) {
        std::string input = join(archives);
        std::string verdict = "verifies";
        try {
            wick_core::fuzz::ArchiveFolder folder;
            snapshot::inspect_layer(folder.write(input), std::nullopt, std::nullopt, "", 0,
                                    wick_core::fuzz::member_checks());
        } catch (const wick_core::Error& error) {
            verdict = error.full();
        }
        std::printf("snapshot/%s: %s\n", name.c_str(), verdict.c_str());
        save(root / "snapshot" / name, input);
    };
    {
        std::vector<File> files = {{"index.html", "<html></html>"},
                                   {"site/" + std::string(110, 'p') + ".txt", "a long path"},
                                   {"empty", ""}};
        snapshot_seed("full", {archive(files, manifest(ids[0], profile, "sftp", files))});

        // A layer over a base over a full archive.
        std::vector<File> base_files = {{"a", "one"}, {"b", "two"}, {"c", "three"}};
        snapshot::Manifest full = manifest(ids[2], profile, "sftp", base_files);
        std::vector<File> middle_files = {{"a", "one"}, {"b", "TWO"}, {"c", "three"}};
        snapshot::Manifest middle = manifest(ids[1], profile, "sftp", middle_files);
        middle.base_id = ids[2];
        middle.inherited = {"a", "c"};
        std::vector<File> top_files = {{"a", "one"}, {"b", "TWO"}, {"c", "three"}, {"d", "four"}};
        snapshot::Manifest top = manifest(ids[0], profile, "sftp", top_files);
        top.base_id = ids[1];
        top.inherited = {"a", "b", "c"};
        snapshot_seed("chain", {archive({top_files[3]}, top), archive({middle_files[1]}, middle),
                                archive(base_files, full)});

        // S3: the index written by its own writer.
        std::string object(wick_core::fuzz::s3_object);
        std::string index;
        wick_core::io::StringSink sink(index);
        wick_core::s3::index::IndexHeader index_header;
        index_header.bucket = "bucket";
        index_header.region = "eu-central-1";
        wick_core::s3::index::write_record(sink, index_header);
        wick_core::s3::index::IndexEntry entry;
        entry.key = wick_core::fuzz::s3_key;
        entry.last_modified = "2024-01-02T03:04:05.000Z";
        entry.body = wick_core::s3::index::IndexBody{
            wick_core::s3::index::file_name(entry.key, std::nullopt), object.size(), "\"etag\"",
            wick_core::sha256_hex(object), {}, {}};
        wick_core::s3::index::write_record(sink, entry);
        std::vector<File> s3_files = {{std::string(wick_core::s3::index::INDEX_FILE), index},
                                      {entry.body->file, object}};
        snapshot_seed("s3", {archive(s3_files, manifest(ids[0], profile, "s3", s3_files))});
        save(root / "s3_index" / "one-object", index);
        entry.delete_marker = true;
        entry.body.reset();
        entry.version_id = "v2";
        entry.is_latest = true;
        index_header.includes_versions = true;
        std::string versioned;
        wick_core::io::StringSink versioned_sink(versioned);
        wick_core::s3::index::write_record(versioned_sink, index_header);
        wick_core::s3::index::write_record(versioned_sink, entry);
        save(root / "s3_index" / "delete-marker", versioned);

        // Kubernetes: the index and one object.
        std::vector<File> k8s_files = {{"00-kubernetes-config.age", "sealed index"},
                                       {"kubernetes-objects/" + ids[3] + ".age", "sealed object"}};
        snapshot_seed("kubernetes", {archive(k8s_files, manifest(ids[0], profile, "kubernetes", k8s_files))});
    }

    // Age files at the fuzz target's work factor, and one at a factor above it.
    const std::string passphrase(wick_core::fuzz::age_passphrase);
    auto age_seed = [&](const std::string& name, const std::string& plain, int log_n) {
        std::string sealed = seal(plain, passphrase, log_n);
        std::string verdict = "decrypts";
        try {
            wick_core::io::MemorySource source(sealed);
            age::ScryptIdentity identity(passphrase, wick_core::fuzz::age_work_factor);
            age::Decryptor decryptor(source, identity);
            std::string out(plain.size() + 1, '\0');
            if (wick_core::io::read_full(decryptor, age::MutableBytes(reinterpret_cast<std::uint8_t*>(out.data()),
                                                                      out.size())) != plain.size() ||
                out.compare(0, plain.size(), plain) != 0)
                verdict = "decrypts to other bytes";
        } catch (const wick_core::Error& error) {
            verdict = error.full();
        }
        std::printf("age/%s: %s\n", name.c_str(), verdict.c_str());
        save(root / "age" / name, sealed);
    };
    age_seed("empty", "", 2);
    age_seed("small", "secret contents", 2);
    age_seed("two-chunks", pattern(age::chunk_size + 7), 1);
    age_seed("excessive", "x", 12);
    return 0;
}
