/*
 * Checks wick_core's age code against the age command-line tools: what one side seals the other
 * must open, and damaged or foreign input must fail with the expected kind of error. In
 * `AgeFiles`, `encrypt` runs the tool on files in a directory shared by the suite, `decrypt` opens
 * the bytes with the library, and `failure_of` turns an exception from `decrypt` into a kind and a
 * text. `encrypt_to` and `decrypt_with` work in memory with whatever recipient or identity they
 * are given. Large plaintexts come from `pattern`, which repeats its output, so a result can be
 * compared without keeping a copy. Many of the tests need the tools installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/age_tool.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/age.hpp"
#include "wick_core/tar.hpp"

using namespace wick_core;
using namespace wick_core::age;
namespace fs = std::filesystem;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

namespace {

const std::string passphrase = "correct horse battery staple";

class AgeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once before the first test of the suite, so the tests share one directory and their
        // file names must not clash: `encrypt` numbers its files, the tests that write their own
        // use other names.
        dir_ = new TempDir("tarnwick-age-");
    }
    static void TearDownTestSuite() { delete dir_; }

    // Encrypts `plain` with the age tool and returns the file's bytes.
    static std::string encrypt(const std::string& plain, const std::string& pass = passphrase) {
        // The number moves on only in its second use, so a pair shares it: plain-0 with
        // sealed-0.age, then plain-1 with sealed-1.age. It lives as long as the process because
        // the directory outlasts a single test.
        static int counter = 0;
        fs::path in = dir_->path() / ("plain-" + std::to_string(counter));
        fs::path out = dir_->path() / ("sealed-" + std::to_string(counter++) + ".age");
        write_file(in, plain);
        std::string output;
        int status = tarnwick_test::age_encrypt(in, out, pass, &output);
        // An ASSERT would not compile here, since it returns without a value and this function
        // returns a string. After a failure the caller goes on with whatever is in the output
        // file.
        EXPECT_EQ(status, 0) << output;
        return read_file(out);
    }

    static std::string decrypt(const std::string& sealed, const std::string& pass = passphrase,
                               std::size_t buffer_size = 10'000) {
        tar::MemorySource source(sealed);
        PassphraseDecryptor decryptor(source, pass);
        std::string plain;
        // A short count is not the end; only 0 ends the loop, so exactly `n` bytes are appended
        // each time. An error in a later chunk leaves as an exception, and the plaintext gathered
        // so far is dropped with it.
        std::vector<std::uint8_t> buffer(buffer_size);
        while (std::size_t n = decryptor.read(buffer)) plain.append(reinterpret_cast<char*>(buffer.data()), n);
        EXPECT_EQ(decryptor.read(buffer), 0u);  // the end stays the end
        return plain;
    }

    // The failure kind and text of decrypting `sealed`, or nothing.
    static std::pair<Failure, std::string> failure_of(const std::string& sealed, const std::string& pass = passphrase) {
        try {
            decrypt(sealed, pass);
        } catch (const Error& error) {
            const auto* cause = error.find<DecryptError>();
            // An `Error` without a `DecryptError` in it has no failure kind. It is reported as
            // malformed, and the text tells it apart from a real malformed file.
            if (!cause) return {Failure::malformed, "not a decrypt error: " + error.full()};
            return {cause->failure(), error.full()};
        }
        // Reached only if decryption worked. The kind alone would look like a malformed file, so
        // callers that expect `malformed` must check the text too; none of the texts in the damage
        // table occurs in "decrypted".
        return {Failure::malformed, "decrypted"};
    }

    // Keeps the LF that ends the last stanza and drops the MAC line. If there is no MAC line,
    // `find` gives npos, npos + 1 wraps to 0, and the result is empty.
    static std::string header_of(const std::string& sealed) { return sealed.substr(0, sealed.find("\n---") + 1); }

    static TempDir* dir_;
};
TempDir* AgeFiles::dir_ = nullptr;

// Pseudo-random but repeatable bytes: equal sizes give equal strings, and a shorter pattern is a
// prefix of a longer one. Misplaced or swapped chunks therefore show up in a comparison, which a
// constant fill would hide.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The first step
        // gives 3554416254, whose top byte is 211. The top byte is taken because the low bits of
        // such a generator repeat after short periods.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace

TEST(Age, VersionLineAndBase64) {
    std::string line(version_line);
    EXPECT_TRUE(is_age(tar::as_bytes(line)));
    EXPECT_TRUE(is_age(tar::as_bytes(line + "-> scrypt")));
    // The version line is 22 bytes with its LF, so 21 bytes hold the complete text and lack only
    // the line end. That must not count as age yet.
    EXPECT_FALSE(is_age(tar::as_bytes(line.substr(0, 21))));
    EXPECT_FALSE(is_age(tar::as_bytes("age-encryption.org/v2\n")));

    // Lengths 0 to 6 meet each remainder modulo 3 at least twice. The remainder decides whether
    // the last group has two, three or four characters.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
        EXPECT_EQ(base64_decode(base64_encode(tar::as_bytes(s))), std::vector<std::uint8_t>(s.begin(), s.end()));
    // Seven bytes are 56 bits, so ten characters carry 60 and the last four bits must be zero. The
    // final Q is 16, binary 010000; the R tried below is 17, binary 010001, and sets one of those
    // spare bits.
    EXPECT_EQ(base64_encode(tar::as_bytes("foobar!")), "Zm9vYmFyIQ");
    EXPECT_THROW(base64_decode("Zm9vYmFyIQ=="), Error);  // padded
    EXPECT_THROW(base64_decode("Zm9vYmFyIR"), Error);    // stray low bits
    // Five characters leave one over after a full group of four. It carries only 6 bits, too few
    // for a byte.
    EXPECT_THROW(base64_decode("Zm9vY"), Error);         // impossible length
    EXPECT_THROW(base64_decode("Zm9v-mFy"), Error);      // URL alphabet
    // Bytes above 0x7F are no base64 digits, whatever a decoder makes of them.
    for (std::string text : {"SLk\x90", "bI\xc5HlObN", "agZZMQmgv\x90", "\x90=="}) {
        SCOPED_TRACE(text);
        // The whole message is compared, not just the fact of an error. The last text also ends in
        // padding, so the bad character has to be reported ahead of the padding.
        EXPECT_EQ(tarnwick_test::error_of([&] { base64_decode(text); }),
                  "age: malformed header: invalid base64 character");
    }
}

TEST_F(AgeFiles, DecryptsWhatTheAgeToolEncrypts) {
    // These sizes cover an empty payload, one byte, a chunk that is exactly full, one byte
    // spilling into a second chunk, and a long run of chunks with a short last one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk_size, chunk_size + 1, std::size_t{3 << 20} + 123}) {
        SCOPED_TRACE(size);
        std::string plain = pattern(size);
        std::string sealed = encrypt(plain);
        EXPECT_TRUE(is_age(tar::as_bytes(sealed)));
        EXPECT_EQ(decrypt(sealed), plain);
        // With a one-byte buffer the step from the first chunk to the second falls between two
        // reads, so the decryptor must keep its position across calls.
        if (size == chunk_size + 1) {
            EXPECT_EQ(decrypt(sealed, passphrase, 1), plain);  // byte by byte
        }
    }
}

TEST_F(AgeFiles, TheAgeToolOpensWhatWeEncrypt) {
    // Chunk borders: an empty payload, a full last chunk, and a short last
    // chunk after full ones, the plaintext written in uneven pieces. A low
    // work factor keeps scrypt quick; the tool reads whatever the file asks.
    for (std::size_t size : {std::size_t{0}, chunk_size, 3 * chunk_size + 77}) {
        SCOPED_TRACE(size);
        std::string plain = pattern(size);
        std::string sealed;
        tar::StringSink sink(sealed);
        Encryptor encryptor(sink, passphrase, 10);
        // 1000 does not divide the 64 KiB chunk: the write starting at 65000 puts 536 bytes into
        // the first chunk and the rest into the next. `substr` shortens the last piece by itself,
        // and for size 0 nothing is written at all.
        for (std::size_t at = 0; at < plain.size(); at += 1000)
            encryptor.write(std::string_view(plain).substr(at, 1000));
        // Must come before `sealed` is used. The age format marks the last chunk as final, and
        // only this call tells the encryptor that no more data follows.
        encryptor.finish();
        // The factor is the last argument of the stanza line, so it stands between a space and the
        // LF.
        EXPECT_NE(sealed.find(" 10\n"), std::string::npos);
        fs::path in = dir_->path() / ("ours-" + std::to_string(size) + ".age");
        fs::path out = dir_->path() / ("ours-" + std::to_string(size) + ".txt");
        write_file(in, sealed);
        std::string output;
        ASSERT_EQ(tarnwick_test::age_decrypt(in, out, passphrase, &output), 0) << output;
        EXPECT_EQ(read_file(out), plain);
    }
}

TEST_F(AgeFiles, LegacyEncryptedArchiveReadsAsTar) {
    std::string archive;
    tar::StringSink sink(archive);
    tar::Writer writer(sink);
    writer.append("files/a.txt", tar::as_bytes(pattern(200'000)), 5);
    writer.append("manifest.json", tar::as_bytes("{\"format\":1}"), 0);
    writer.finish();
    std::string sealed = encrypt(archive);

    // Data is pulled through three layers: the tar reader asks the decryptor, which asks the
    // memory source. The archive is never decrypted as a whole first, so tar records have to
    // survive chunk borders inside them.
    tar::MemorySource source(sealed);
    PassphraseDecryptor decryptor(source, passphrase);
    tar::Reader reader(decryptor);
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "files/a.txt");
    std::string data(first->size, '\0');
    // Reads the entry's data through the reader itself. `read_full` is needed because one read may
    // return less than asked, and 200,000 bytes span several chunks.
    ASSERT_EQ(tar::read_full(reader, tar::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size())),
              data.size());
    EXPECT_EQ(data, pattern(200'000));
    // Tar fills data up to 512-byte blocks. 200,000 bytes leave 320 in the last block, so `next`
    // has to step over 192 bytes of padding to find this header.
    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "manifest.json");
    EXPECT_FALSE(reader.next());
}

TEST_F(AgeFiles, RefusesDamagedAndForeignFiles) {
    const std::string small = encrypt("secret contents");
    // One full chunk and a second with a single byte. That second chunk takes 17 sealed bytes, one
    // of data and 16 of tag, so the row that cuts 17 bytes removes exactly the final chunk and
    // leaves an intact one before it.
    const std::string two_chunks = encrypt(pattern(chunk_size + 1));
    const std::string header = header_of(small);
    const std::string payload = small.substr(small.find("\n---") + 1);  // MAC line onwards
    auto payload_line = [](const std::string& sealed) {  // the MAC line with its LF, nothing after it
        std::size_t at = sealed.find("\n---") + 1;
        return sealed.substr(at, sealed.find('\n', at) + 1 - at);
    };
    // Changes the first match in its own copy of `s`. If `from` is missing, the expectation names
    // it and `replace` then throws `std::out_of_range`, so a row cannot silently test an unchanged
    // file.
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // The stanza line: "-> scrypt <salt> <factor>".
    std::string stanza_line = header.substr(version_line.size(), header.find('\n', version_line.size()) -
                                                                      version_line.size());
    // Taken from the file because the tool picks the factor itself; the rows below must match
    // whatever it chose.
    std::string factor = stanza_line.substr(stanza_line.rfind(' ') + 1);
    // "-> scrypt " is 10 characters, and 16 salt bytes need 22 unpadded ones. Those hold 132 bits
    // for 128, so the last character has four zero bits and can only be A, Q, g or w. Adding 1
    // gives B, R, h or x: still in the alphabet, but not canonical.
    std::string salt = stanza_line.substr(10, 22);
    std::string tampered_mac = small;
    {
        // Skips the five characters of the match to reach the first MAC character. Swapping it
        // between A and B keeps the base64 valid, so the file fails on the MAC value and not while
        // parsing.
        std::size_t at = small.find("\n--- ") + 5;
        tampered_mac[at] = tampered_mac[at] == 'A' ? 'B' : 'A';
    }

    // `failure` must match exactly, while `text` only has to occur somewhere in the message.
    struct Case {
        std::string label;
        std::string bytes;
        std::string pass;
        Failure failure;
        std::string text;
    };
    // The rows also fix the order of the checks. An edited stanza no longer matches the header MAC
    // either, yet those rows expect their own error, so format and work factor must be judged
    // before the MAC.
    std::vector<Case> cases = {
        {"wrong passphrase", small, "not the passphrase", Failure::wrong_passphrase, "age: incorrect passphrase"},
        {"header MAC tampered", tampered_mac, passphrase, Failure::header_mac, "age: header MAC mismatch"},
        // The MAC is judged before a single payload byte is read.
        {"header MAC tampered, payload missing", header_of(tampered_mac) + payload_line(tampered_mac), passphrase,
         Failure::header_mac, "age: header MAC mismatch"},
        {"last byte cut", small.substr(0, small.size() - 1), passphrase, Failure::truncated, "truncated"},
        {"final chunk cut off", two_chunks.substr(0, two_chunks.size() - 17), passphrase, Failure::truncated,
         "truncated"},
        {"payload missing", header_of(small) + payload.substr(0, payload.find('\n') + 1), passphrase,
         Failure::truncated, "age: the file is truncated (no payload)"},
        {"nonce only", small.substr(0, small.find("\n---") + 1 + payload.find('\n') + 1 + nonce_size), passphrase,
         Failure::truncated, "truncated"},
        {"byte after the final chunk", two_chunks + "x", passphrase, Failure::truncated, "truncated"},
        {"work factor 23", replaced(small, " " + factor + "\n", " 23\n"), passphrase, Failure::excessive_work,
         "age: scrypt work factor 23 is above the limit of 22"},
        {"work factor with leading zero", replaced(small, " " + factor + "\n", " 0" + factor + "\n"), passphrase,
         Failure::malformed, "invalid scrypt work factor"},
        {"second stanza", replaced(small, "\n---", "\n-> X25519 QUJD\nQUJD\n---"), passphrase, Failure::malformed,
         "age: a scrypt stanza must be the only stanza of the file"},
        {"no passphrase stanza", replaced(small, "-> scrypt " + salt + " " + factor, "-> X25519 QUJD"), passphrase,
         Failure::no_identity, "age: the file is not encrypted with a passphrase"},
        {"padded salt", replaced(small, salt, salt + "=="), passphrase, Failure::malformed, "padded base64"},
        {"non-canonical salt", replaced(small, salt, salt.substr(0, 21) + static_cast<char>(salt[21] + 1)), passphrase,
         Failure::malformed, "non-canonical base64"},
        {"other version", replaced(small, "age-encryption.org/v1", "age-encryption.org/v2"), passphrase,
         Failure::unsupported, "unsupported format version"},
        {"not age at all", "hello world\n", passphrase, Failure::malformed, "age: not an age v1 file"},
        {"empty", "", passphrase, Failure::malformed, "age: the file is empty"},
        {"header cut", header.substr(0, header.size() - 5), passphrase, Failure::malformed, "unexpected end"},
        {"carriage return", replaced(small, " " + factor + "\n", " " + factor + "\r\n"), passphrase, Failure::malformed,
         "invalid stanza argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto [failure, text] = failure_of(c.bytes, c.pass);
        EXPECT_EQ(failure, c.failure) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST_F(AgeFiles, RefusesAnExcessiveWorkFactorBeforeScrypt) {
    // A hand-made header with work factor 23 (8 GiB of scrypt memory): the
    // identity must refuse it from the text alone. A lower limit refuses the
    // tool's own factor the same way.
    std::string salt = base64_encode(tar::as_bytes(std::string(16, 's')));
    std::string body = base64_encode(tar::as_bytes(std::string(32, 'b')));
    std::string mac = base64_encode(tar::as_bytes(std::string(32, 'm')));
    std::string crafted =
        std::string(version_line) + "-> scrypt " + salt + " 23\n" + body + "\n--- " + mac + "\n" + std::string(40, 'p');
    auto [failure, text] = failure_of(crafted);
    EXPECT_EQ(failure, Failure::excessive_work) << text;

    std::string sealed = encrypt("x");
    tar::MemorySource source(sealed);
    // The second argument lowers the limit to 10, below the factor the tool chooses.
    ScryptIdentity strict(passphrase, 10);
    try {
        // The refusal has to come from the constructor: `FAIL` follows at once, without a read in
        // between.
        Decryptor decryptor(source, strict);
        FAIL();
    } catch (const Error& error) {
        ASSERT_TRUE(error.has<DecryptError>());
        EXPECT_EQ(error.find<DecryptError>()->failure(), Failure::excessive_work) << error.full();
    }
}

TEST_F(AgeFiles, HeaderParsesIntoStanzas) {
    std::string sealed = encrypt("abc");
    tar::MemorySource source(sealed);
    Header header = read_header(source);
    ASSERT_EQ(header.stanzas.size(), 1u);
    EXPECT_EQ(header.stanzas[0].type, "scrypt");
    ASSERT_EQ(header.stanzas[0].args.size(), 2u);
    EXPECT_EQ(base64_decode(header.stanzas[0].args[0]).size(), 16u);
    EXPECT_EQ(header.stanzas[0].body.size(), 32u);
    // The MAC covers the header up to and including the three dashes, but not the space and the
    // MAC after them.
    EXPECT_EQ(header.mac_input, header_of(sealed) + "---");
    // The source is left at the payload: nonce, then one sealed chunk.
    std::vector<std::uint8_t> rest(1000);
    // The buffer is larger than what remains, so the count is short and shows that nothing follows
    // the three data bytes, their tag and the nonce.
    EXPECT_EQ(tar::read_full(source, rest), nonce_size + 3 + tag_size);
}

// X25519 keys against Debian's age and age-keygen, both ways.
namespace {

// Errors pass straight through, whether the constructor rejects the header or a later read rejects
// a chunk. Callers that expect failure must catch them.
std::string decrypt_with(const std::string& sealed, const Identity& identity) {
    tar::MemorySource source(sealed);
    Decryptor decryptor(source, identity);
    std::string plain;
    std::vector<std::uint8_t> buffer(7'000);
    while (std::size_t n = decryptor.read(buffer)) plain.append(reinterpret_cast<char*>(buffer.data()), n);
    return plain;
}

std::string encrypt_to(const std::string& plain, const Recipient& recipient) {
    // Declared before the sink and the encryptor that write into it, so it outlives both.
    std::string sealed;
    tar::StringSink sink(sealed);
    Encryptor encryptor(sink, recipient);
    // Uneven pieces, so that chunk edges fall inside writes.
    for (std::size_t at = 0; at < plain.size(); at += 10'007) encryptor.write(tar::as_bytes(plain).subspan(at, std::min<std::size_t>(10'007, plain.size() - at)));
    // Seals the last chunk; returning without it would hand out an unfinished file. For an empty
    // plaintext this is the only call made.
    encryptor.finish();
    return sealed;
}

}  // namespace

TEST_F(AgeFiles, X25519KeysInteroperateWithTheAgeTools) {
    const fs::path key = dir_->path() / "key.txt";
    std::string output;
    ASSERT_EQ(tarnwick_test::run("age-keygen -o '" + key.string() + "'", &output), 0) << output;
    const std::string key_file = read_file(key);
    const std::size_t at = key_file.find("AGE-SECRET-KEY-");
    ASSERT_NE(at, std::string::npos) << key_file;
    // The key file holds comment lines before the key, so the key is cut out from its prefix up to
    // the line end.
    const std::string identity_text = key_file.substr(at, key_file.find('\n', at) - at);
    X25519Identity theirs = X25519Identity::parse(identity_text);
    EXPECT_EQ(theirs.text(), identity_text);
    std::string recipient;
    ASSERT_EQ(tarnwick_test::run("age-keygen -y '" + key.string() + "'", &recipient), 0) << recipient;
    // Drops the LF the tool prints. It would break the comparison below and split the `age -r`
    // command line later on.
    recipient.pop_back();
    EXPECT_EQ(theirs.recipient(), recipient);

    // Our own key: the tool derives the same recipient from its text.
    X25519Identity ours = X25519Identity::generate();
    const fs::path our_key = dir_->path() / "our-key.txt";
    write_file(our_key, ours.text() + "\n");
    ASSERT_EQ(tarnwick_test::run("age-keygen -y '" + our_key.string() + "'", &output), 0) << output;
    EXPECT_EQ(output, ours.recipient() + "\n");
    EXPECT_EQ(X25519Recipient::parse(ours.recipient()).text(), ours.recipient());

    // One byte on either side of the 64 KiB chunk edge, the edge itself, and 131,072, where the
    // last of two chunks is exactly full.
    for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 131'072u}) {
        const std::string plain = pattern(size);
        // The three paths are reused for each size and direction. A failed tool run could leave
        // the previous result in place, hence the ASSERT on its status before a file is read back.
        const fs::path in = dir_->path() / "x-plain", out = dir_->path() / "x-sealed", back = dir_->path() / "x-back";
        // Ours to their decryptor, with our key as their identity file.
        write_file(out, encrypt_to(plain, X25519Recipient::parse(ours.recipient())));
        ASSERT_EQ(tarnwick_test::run("age -d -i '" + our_key.string() + "' -o '" + back.string() + "' '" +
                                         out.string() + "'", &output), 0)
            << size << ": " << output;
        EXPECT_EQ(read_file(back), plain) << size;
        // Theirs to ours.
        write_file(in, plain);
        ASSERT_EQ(tarnwick_test::run("age -r " + recipient + " -o '" + out.string() + "' '" + in.string() + "'",
                                     &output), 0)
            << output;
        EXPECT_EQ(decrypt_with(read_file(out), theirs), plain) << size;
        // A passphrase file of ours, opened by the tool at its terminal prompt.
        write_file(out, encrypt_to(plain, ScryptRecipient(passphrase, 10)));
        ASSERT_EQ(tarnwick_test::age_decrypt(out, back, passphrase, &output), 0) << output;
        EXPECT_EQ(read_file(back), plain) << size;
        // And one of the tool's, opened by ours.
        EXPECT_EQ(decrypt(encrypt(plain)), plain) << size;
    }
}

TEST_F(AgeFiles, X25519FilesThatMustNotOpen) {
    X25519Identity ours = X25519Identity::generate();
    X25519Recipient to(ours.public_key());
    const std::string two_chunks = encrypt_to(pattern(2 * chunk_size), to);
    const std::size_t payload = two_chunks.find("\n--- ");
    // Offset of the first sealed chunk: past the LF before the MAC line, past the LF that ends it,
    // then past the nonce. `payload` itself still points at the former LF.
    const std::size_t body = two_chunks.find('\n', payload + 1) + 1 + nonce_size;
    auto failure = [&](const std::string& sealed, const Identity& identity) {
        try {
            decrypt_with(sealed, identity);
        } catch (const Error& error) {
            const auto* cause = error.find<DecryptError>();
            return cause ? cause->failure() : Failure::malformed;
        }
        // `unsupported` stands for a file that opened, as none of the cases below expects that
        // kind as a real failure.
        return Failure::unsupported;  // opened
    };
    std::string flipped = two_chunks;
    // One flipped bit inside the first chunk breaks its tag. More data follows, so this must be
    // told apart from a truncated file.
    flipped[body + 100] ^= 1;
    EXPECT_EQ(failure(flipped, ours), Failure::corrupted);
    // Cut where the first chunk ends: the rest looks complete but is not final.
    EXPECT_EQ(failure(two_chunks.substr(0, body + chunk_size + tag_size), ours), Failure::truncated);
    EXPECT_EQ(failure(two_chunks, X25519Identity::generate()), Failure::no_identity);
    std::string header = two_chunks;
    // "-> X25519 " is 10 characters, so this is the third character of the share. Flipping its low
    // bit may give another base64 digit (B becomes C) or none (A becomes @), so the kind varies
    // and the check only demands that the file stays shut.
    header[version_line.size() + 12] ^= 1;  // inside the share
    EXPECT_NE(failure(header, ours), Failure::unsupported);
    // A passphrase file is not for a key, and a key file not for a passphrase.
    EXPECT_EQ(failure(encrypt_to("x", ScryptRecipient(passphrase, 10)), ours), Failure::malformed);
    EXPECT_EQ(failure(two_chunks, ScryptIdentity(passphrase)), Failure::no_identity);
    // In turn: the prefix alone, a short lower-case key, a key cut off at 40 characters, a
    // recipient in place of an identity, and a valid key with one character too many.
    for (std::string bad : {std::string("AGE-SECRET-KEY-1"), std::string("age-secret-key-1qqqq"), ours.text().substr(0, 40),
                            ours.recipient(), ours.text() + "Q"})
        EXPECT_THROW(X25519Identity::parse(bad), Error) << bad;
    // Bech32 by itself accepts text that is entirely lower case. The identity parser must be
    // stricter and insist on upper case.
    std::string lower = ours.text();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_THROW(X25519Identity::parse(lower), Error);
    EXPECT_THROW(X25519Recipient::parse(ours.text()), Error);
    // New files refuse a work factor above the limit before any scrypt runs.
    EXPECT_THROW(ScryptRecipient(passphrase, max_scrypt_work_factor + 1), Error);
}
