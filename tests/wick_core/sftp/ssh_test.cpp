/*
 * Drives connect_ssh, inspect_host, SftpChannel and sftp_root against real sshd processes and bare
 * loopback sockets, checking the error text, the retry verdict and the effect of stop requests. A
 * test environment starts one shared server before the cases run and publishes it through a global
 * pointer; the fixture skips its cases while that pointer is null. Most cases follow one path:
 * sign in or inspect through a helper, catch the thrown error as a value, then compare its short,
 * full or logged wording. Language is global state, so the fixture sets it before a case and puts
 * it back afterwards.
 */
#include "wick_core/sftp/ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wick_core;
using namespace wick_core::source;
using tarnwick_test::Sshd;
using tarnwick_test::SshKey;

// One sshd (Ed25519 and ECDSA host keys) for the whole program, with the
// user keys the cases sign in with.
struct Peer {
    // Declared first, so the server is destroyed last, after the strings and key records below it.
    std::unique_ptr<Sshd> sshd;
    std::string user;
    // Fingerprint the shared server presented when it was inspected at start-up. The sign-in
    // helper passes it as the trusted key, so a case that needs a mismatch has to alter a copy.
    std::string host_key;
    SshKey ed25519, ecdsa, protected_key, rsa, stranger;
};

// Null means no usable sshd was found. Cases that are not built on the fixture must not
// dereference it.
Peer* PEER = nullptr;

class PeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Returning before the allocation leaves PEER null, which the fixture reads as the signal
        // to skip. A machine without sshd then reports skipped cases instead of failures.
        if (!Sshd::unavailable().empty()) return;
        PEER = new Peer;
        PEER->sshd = std::make_unique<Sshd>();
        Sshd& sshd = *PEER->sshd;
        PEER->user = tarnwick_test::current_user();
        // The server has to be running by now: the fingerprint is read over a real connection to
        // its port, through the same function the cases test.
        PEER->host_key = inspect_host("127.0.0.1", std::uint16_t(sshd.port()));
        PEER->ed25519 = sshd.authorized_key("user_ed25519");
        PEER->ecdsa = sshd.authorized_key("user_ecdsa", "ecdsa");
        // The one shared key with a passphrase. Cases that expect it to work repeat this exact
        // text as the secret.
        PEER->protected_key = sshd.authorized_key("user_protected", "ed25519", "correct horse");
        PEER->rsa = sshd.authorized_key("user_rsa", "rsa");
        // Created beside the others but not authorized, so the server refuses it. The refusal
        // cases depend on it staying that way.
        PEER->stranger = tarnwick_test::make_ssh_key(sshd.dir(), "stranger", "ed25519");
    }
    void TearDown() override {
        delete PEER;
        PEER = nullptr;
    }
};

// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Runs every case in English.
class SshTest : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        // GTEST_SKIP returns from this function and keeps the test body from running, so bodies
        // can use PEER without a null check.
        if (!PEER) GTEST_SKIP() << Sshd::unavailable();
    }
    // GoogleTest calls this even after a skip in SetUp, so the language set there is put back on
    // that path too.
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }

    static std::uint16_t port() { return std::uint16_t(PEER->sshd->port()); }

    // Signs in to the shared server with its recorded fingerprint and hands the open connection to
    // the caller. An empty secret stands for a key without a passphrase. Failures leave as Error,
    // which is what failure() catches.
    static SshConnection sign_in(const SshAuth& auth, std::string_view secret = {}) {
        return connect_ssh("127.0.0.1", port(), PEER->user, PEER->host_key, secret, auth);
    }
    static SshAuth key(const SshKey& key) { return SshAuth{"key", key.private_key.string()}; }
};

// Turns a throwing call into a value that can be inspected. If the call returns normally, the case
// is marked failed and a placeholder error comes back, so the checks after it still run.
// Exceptions of other types pass through and fail the case themselves.
Error failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return Error("no error");
}

// A loopback listener that never accepts: the kernel completes the TCP
// connection, nothing ever answers.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
        // parallel runs therefore do not compete for a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        // The chosen port is known only after bind, so it is read back here. getsockname takes the
        // buffer size in and writes the used size out, hence the variable.
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Connections waiting in the backlog, taken and closed.
    int take_waiting() {
        int count = 0;
        // Without O_NONBLOCK the accept call would block once the queue is empty; with it, accept
        // returns -1 and the loop ends. The flag stays set on the listener afterwards.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(client);
        return count;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(SshCauses, OnlySessionSocketAndChannelCodesAreTransient) {
    const int transient[] = {-7, -9, -13, -26, -27, -30, -43};
    // Sweeps 51 codes instead of just the listed ones, so a code wrongly added to the transient
    // set fails as well. For example, -9 must be transient as a session error, while status 9 in
    // the SFTP check below must not be.
    for (int code = -50; code <= 0; ++code) {
        bool expected = std::find(std::begin(transient), std::end(transient), code) != std::end(transient);
        EXPECT_EQ(retry::is_transient(Error::make<SshSessionError>(code, "x")), expected) << code;
        // The server's SFTP status answers are final, whatever their number.
        EXPECT_FALSE(retry::is_transient(Error::make<SftpStatusError>(static_cast<unsigned long>(-code))));
    }
}

TEST_F(SshTest, FingerprintEqualsSshKeygenForEachHostKeyType) {
    for (std::string type : {"ed25519", "ecdsa"}) {
        Sshd::Options options;
        // One host key type per server leaves no choice in the negotiation, so the fingerprint
        // seen must belong to that type.
        options.host_key_types = {type};
        Sshd server(options);
        std::string seen = inspect_host("127.0.0.1", std::uint16_t(server.port()));
        EXPECT_EQ(seen, server.host_fingerprint(type)) << type;
        // A SHA-256 digest is 32 bytes, which is 44 base64 characters including one '='. Without
        // that padding 43 remain, and the 7 characters of "SHA256:" bring the total to 50.
        EXPECT_EQ(seen.size(), 50u);
        EXPECT_TRUE(seen.starts_with("SHA256:"));
        EXPECT_EQ(seen.find('='), std::string::npos);
    }
    // The shared server offers both; the fingerprint names one of them.
    EXPECT_TRUE(PEER->host_key == PEER->sshd->host_fingerprint("ed25519") ||
                PEER->host_key == PEER->sshd->host_fingerprint("ecdsa"));
}

TEST_F(SshTest, KeyFilesSignIn) {
    struct Case {
        const SshKey* key;
        const char* secret;
    };
    // Ed25519 and ECDSA keys, an unprotected key with an empty secret (no
    // passphrase) and a protected key with its passphrase.
    for (const Case& c : {Case{&PEER->ed25519, ""}, Case{&PEER->ecdsa, ""}, Case{&PEER->protected_key, "correct horse"}}) {
        SshConnection connection = sign_in(key(*c.key), c.secret);
        EXPECT_TRUE(libssh2_userauth_authenticated(connection.session())) << c.key->private_key;
        EXPECT_GE(connection.socket, 0);
        EXPECT_FALSE(connection.watch);  // no cancellation handle on this thread
    }
}

TEST_F(SshTest, KeyFileRefusalsNameTheKeyStep) {
    struct Case {
        const SshKey* key;
        const char* secret;
    };
    // Three different causes share one message: a wrong passphrase, a missing passphrase, and a
    // readable key the server does not accept.
    for (const Case& c : {Case{&PEER->protected_key, "wrong"}, Case{&PEER->protected_key, ""}, Case{&PEER->stranger, ""}}) {
        Error error = failure([&] { sign_in(key(*c.key), c.secret); });
        EXPECT_EQ(error.message(), "Could not sign in with the SSH key. Check the key and passphrase") << error.full();
        EXPECT_TRUE(error.has<SshSessionError>()) << error.full();
        // The full text is meant for the user, so the library's name must not leak into it.
        EXPECT_EQ(error.full().find("libssh2"), std::string::npos) << error.full();
        EXPECT_FALSE(retry::is_transient(error)) << error.full();
        // The hint about RSA signatures belongs to RSA keys. These keys are Ed25519, so seeing it
        // here would send the user after the wrong cause.
        EXPECT_EQ(error.full().find("RSA"), std::string::npos) << error.full();
    }
}

// libssh2 1.11 and later sign RSA with SHA-2; the RSA cases below describe
// the older library.
constexpr bool RSA_SHA1_ONLY = LIBSSH2_VERSION_NUM < 0x010B00;

TEST_F(SshTest, RsaKeyRefusalExplainsTheMissingSha2Signatures) {
    if (!RSA_SHA1_ONLY) GTEST_SKIP() << "this libssh2 signs RSA with SHA-2";
    // The same authorized key in the OpenSSH format and in the older PEM form.
    const fs::path pem = PEER->sshd->dir() / "user_rsa_pem";
    // ssh-keygen -p rewrites the file in place, so the conversion works on a copy and the shared
    // key keeps its own format.
    fs::copy_file(PEER->rsa.private_key, pem, fs::copy_options::overwrite_existing);
    ASSERT_EQ(tarnwick_test::run("ssh-keygen -q -p -m PEM -N '' -f " + pem.string()), 0);
    // Confirms that the conversion took effect. Otherwise the loop would try the same format twice
    // and still pass.
    ASSERT_NE(tarnwick_test::read_file(pem).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    for (const std::string& file : {PEER->rsa.private_key.string(), pem.string()}) {
        Error error = failure([&] { sign_in(SshAuth{"key", file}); });
        EXPECT_EQ(error.message(), "Could not sign in with the SSH key. Check the key and passphrase");
        EXPECT_NE(
            error.full().find("RSA keys need SHA-2 signatures, which this libssh2 lacks; use an Ed25519 or ECDSA key"),
            std::string::npos)
            << file << ": " << error.full();
    }
}

TEST_F(SshTest, RsaOnlyHostKeyFailsWithItsCause) {
    if (!RSA_SHA1_ONLY) GTEST_SKIP() << "this libssh2 verifies RSA host keys with SHA-2";
    Sshd::Options options;
    // With RSA as the sole host key there is no Ed25519 or ECDSA key to fall back on, so the
    // failure happens before any sign-in.
    options.host_key_types = {"rsa"};
    Sshd server(options);
    Error error = failure([&] { inspect_host("127.0.0.1", std::uint16_t(server.port())); });
    EXPECT_EQ(error.message(),
              "Could not establish the SSH session before sign-in. Check the address, port, and SSH server log");
    EXPECT_NE(error.full().find("RSA needs SHA-2 signatures"), std::string::npos) << error.full();
    EXPECT_FALSE(retry::is_transient(error)) << error.full();
}

// What the user reads of a changed host key, over the library's words.
const std::string CHANGED_KEY =
    "The SSH server's key differs from the key you trusted. Another server may be answering at this address. Get "
    "the new fingerprint in the project options and trust it only after whoever runs the server confirms the key "
    "was changed: SSH host key changed. Connection blocked.";

TEST_F(SshTest, ChangedHostKeyBlocksBeforeSignIn) {
    // One character off.
    std::string changed = PEER->host_key;
    // Picks a replacement that is sure to differ: a final 'A' becomes 'B', anything else becomes
    // 'A'. The length and the prefix stay as they were.
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    Error error = failure([&] { connect_ssh("127.0.0.1", port(), PEER->user, changed, "", key(PEER->ed25519)); });
    EXPECT_EQ(error.full(), CHANGED_KEY);
    // In Russian the sentence is Russian; the cause stays as it is.
    error = i18n::with_language(i18n::Language::Russian, [&] {
        return failure([&] { connect_ssh("127.0.0.1", port(), PEER->user, changed, "", key(PEER->ed25519)); });
    });
    EXPECT_EQ(error.full(),
              "Ключ SSH-сервера не совпадает с ключом, которому вы доверяли. Возможно, по этому адресу отвечает чужой "
              "сервер. Получите новый отпечаток в параметрах проекта и доверяйте ему, только если тот, кто "
              "обслуживает сервер, подтвердил смену ключа: SSH host key changed. Connection blocked.");

    // The server behind the address was replaced by one with another key.
    Sshd::Options first_options;
    first_options.host_key_types = {"ed25519"};
    auto first = std::make_unique<Sshd>(first_options);
    // Remembered so that the second server can take over the same address, which is what a client
    // sees when a server is replaced.
    int shared_port = first->port();
    std::string confirmed = first->host_fingerprint();
    first->authorize(PEER->ed25519.public_key);
    // Baseline: the confirmed fingerprint and this key do work here, so the later refusals come
    // from the changed host key. The returned connection is a temporary and closes at the end of
    // the statement.
    connect_ssh("127.0.0.1", std::uint16_t(shared_port), PEER->user, confirmed, "", key(PEER->ed25519));
    // Stops the first server before the second one starts, because both use the same port.
    first.reset();

    Sshd::Options second_options = first_options;
    second_options.port = shared_port;
    Sshd second(second_options);
    // Both keys are authorized on the new server too. A client that went on to sign in would
    // succeed, so a refusal cannot be put down to a missing key.
    second.authorize(PEER->ed25519.public_key);
    second.authorize(PEER->protected_key.public_key);
    // The three methods share one secret, which is the right passphrase for the protected key. The
    // answer must be the same for each of them, as the host key is compared first.
    for (const SshAuth& auth : {key(PEER->ed25519), key(PEER->protected_key), SshAuth{"password", ""}}) {
        error = failure([&] {
            connect_ssh("127.0.0.1", std::uint16_t(shared_port), PEER->user, confirmed, "correct horse", auth);
        });
        EXPECT_EQ(error.full(), CHANGED_KEY);
    }
    // The key exchange happened, no sign-in request did. The server logs the
    // end of each connection after anything the client sent.
    auto closed = [&] {
        std::string text = second.log();
        int count = 0;
        for (size_t at = 0; (at = text.find("Connection closed by", at)) != std::string::npos; ++at)
            if (text.substr(at, text.find('\n', at) - at).find("[preauth]") != std::string::npos) ++count;
        return count;
    };
    // Polls for up to 5 seconds (500 rounds of 10 ms), since sshd writes its log on its own
    // schedule. The three expected lines match the three attempts in the loop above.
    for (int i = 0; i < 500 && closed() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closed(), 3) << second.log();
    // Read again after the wait, so the absence checks below look at a log that already covers the
    // connections. Finding "kex" also shows that the log is detailed enough for a missing
    // "userauth" to mean something.
    std::string log = second.log();
    EXPECT_NE(log.find("kex"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
}

TEST_F(SshTest, ArgumentChecksComeBeforeAnyConnection) {
    // A real listening socket instead of an unused port: a connection that slipped past the checks
    // would succeed and wait in the backlog, where it can be counted.
    Listener tripwire;
    std::uint16_t p = tripwire.port();
    const std::string host_key = PEER->host_key;
    SshAuth agent{"agent", ""};
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string user;
        std::string host_key;
        SshAuth auth;
        std::string expected;
    };
    const std::string bad_host = "Invalid SSH hostname";
    const std::string bad_user = "Invalid SSH port or username";
    // Each row spoils one argument and keeps the others valid, so the expected message points at a
    // single check. The strings with an embedded NUL are built with an explicit length, 9
    // characters plus the NUL making 10 for the host; a plain literal would stop at the NUL and
    // become a valid value.
    const Case cases[] = {
        {std::string(254, 'a'), p, "u", host_key, agent, bad_host},
        {"", p, "u", host_key, agent, bad_host},
        {"   ", p, "u", host_key, agent, bad_host},
        {"127.0.0.1/x", p, "u", host_key, agent, bad_host},
        {std::string("127.0.0.1\0", 10), p, "u", host_key, agent, bad_host},
        {"127.0.0.1\n", p, "u", host_key, agent, bad_host},
        {"127.0.0.1", 0, "u", host_key, agent, bad_user},
        {"127.0.0.1", p, "", host_key, agent, bad_user},
        {"127.0.0.1", p, std::string(201, 'u'), host_key, agent, bad_user},
        {"127.0.0.1", p, "u\r", host_key, agent, bad_user},
        {"127.0.0.1", p, "u\n", host_key, agent, bad_user},
        {"127.0.0.1", p, std::string("u\0", 2), host_key, agent, bad_user},
        {"127.0.0.1", p, "u", "", agent, "Confirm the SSH server fingerprint"},
        {"127.0.0.1", p, "u", host_key, SshAuth{"kerberos", ""}, "Unknown SSH authentication method"},
        {"127.0.0.1", p, "u", host_key, SshAuth{"key", "relative/key"},
         "Choose an SSH private key file or enter its absolute path"},
    };
    for (const Case& c : cases) {
        // The full text is compared, so an added cause would fail the case as well.
        Error error = failure([&] { connect_ssh(c.host, c.port, c.user, c.host_key, "secret", c.auth); });
        EXPECT_EQ(error.full(), c.expected) << c.host << " " << c.user;
    }
    EXPECT_EQ(failure([&] { inspect_host(std::string(254, 'a'), p); }).full(), bad_host);
    // A loopback connection is queued by the time connect returns, so zero here is conclusive
    // without waiting.
    EXPECT_EQ(tripwire.take_waiting(), 0);

    // 200 bytes of user name are accepted and reach the server.
    Error refused = failure([&] { sign_in(key(PEER->stranger)); });
    EXPECT_EQ(refused.message(), "Could not sign in with the SSH key. Check the key and passphrase");
    // With 201 bytes the table above expects the username message. With 200 the error comes from
    // the key step instead, the same one an unauthorized key gets, which shows that the name
    // passed the check.
    Error long_user = failure(
        [&] { connect_ssh("127.0.0.1", port(), std::string(200, 'u'), PEER->host_key, "", key(PEER->ed25519)); });
    EXPECT_EQ(long_user.message(), "Could not sign in with the SSH key. Check the key and passphrase");
}

// Adds a private, initially empty ssh-agent to the fixture and points SSH_AUTH_SOCK at it, so keys
// in the developer's own agent cannot influence the results.
class AgentTest : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        // The skip in the base SetUp returns from that function alone. Without this check an agent
        // would be started for a case that will not run.
        if (IsSkipped()) return;
        agent_ = std::make_unique<tarnwick_test::SshAgent>();
        env_ = std::make_unique<tarnwick_test::EnvGuard>("SSH_AUTH_SOCK", agent_->socket().string());
    }
    void TearDown() override {
        // The variable is released first, while the agent's socket still exists. After a skip both
        // pointers are null and the resets do nothing.
        env_.reset();
        agent_.reset();
        SshTest::TearDown();
    }
    std::unique_ptr<tarnwick_test::SshAgent> agent_;
    std::unique_ptr<tarnwick_test::EnvGuard> env_;
};

TEST_F(AgentTest, SecondIdentitySignsInAfterTheFirstIsRefused) {
    // The order matters: the unauthorized key is loaded first, so signing in requires going on to
    // the next identity after a refusal. The secret passed below plays no part in this method.
    agent_->add(PEER->stranger.private_key);
    agent_->add(PEER->ecdsa.private_key);
    SshConnection connection = sign_in(SshAuth{"agent", ""}, "ignored");
    EXPECT_TRUE(libssh2_userauth_authenticated(connection.session()));
}

TEST_F(AgentTest, RefusalsAndAnEmptyAgent) {
    // The agent's contents build up through this case: empty, then one refused Ed25519 key, then
    // an RSA key as well. Moving a step changes what the later ones test.
    SshAuth agent{"agent", ""};
    EXPECT_EQ(failure([&] { sign_in(agent); }).full(),
              "The SSH agent has no keys. Load the matching key with ssh-add");

    agent_->add(PEER->stranger.private_key);
    Error refused = failure([&] { sign_in(agent); });
    EXPECT_EQ(refused.message(), "Could not sign in using the SSH agent") << refused.full();
    EXPECT_TRUE(refused.has<SshSessionError>());
    EXPECT_EQ(refused.full().find("RSA"), std::string::npos) << refused.full();

    if (RSA_SHA1_ONLY) {
        // The refused Ed25519 key is still loaded, so the hint must appear even when RSA is just
        // one of the identities tried.
        agent_->add(PEER->rsa.private_key);
        Error rsa = failure([&] { sign_in(agent); });
        EXPECT_EQ(rsa.message(), "Could not sign in using the SSH agent") << rsa.full();
        EXPECT_NE(rsa.full().find("RSA keys need SHA-2 signatures"), std::string::npos) << rsa.full();
    }

    // Overrides the fixture's value with a socket path that does not exist, to tell an unreachable
    // agent from an empty one. This guard is local, so it is destroyed before TearDown releases
    // the outer one.
    tarnwick_test::EnvGuard gone("SSH_AUTH_SOCK", (agent_->socket().parent_path() / "missing.sock").string());
    EXPECT_EQ(failure([&] { sign_in(agent); }).message(),
              "Пелко cannot connect to the SSH agent. Check that the agent is available in the app's launch environment");
}

TEST_F(SshTest, PasswordSignInWithAThrowAwayUser) {
    auto user = tarnwick_test::LocalUser::create("Tarnwick-test-pw-1");
    // Creating a system account needs root, so an ordinary run skips here. Servers started by the
    // other cases leave the password option at its default.
    if (!user) GTEST_SKIP() << "password sign-in needs root to create a local user";
    Sshd::Options options;
    options.password = true;
    Sshd server(options);
    std::uint16_t p = std::uint16_t(server.port());
    // This server is separate from the shared one, so its fingerprint is read from it and PEER's
    // is not used.
    std::string host_key = inspect_host("127.0.0.1", p);
    SshAuth password{"password", ""};
    SshConnection connection = connect_ssh("127.0.0.1", p, user->name(), host_key, "Tarnwick-test-pw-1", password);
    EXPECT_TRUE(libssh2_userauth_authenticated(connection.session()));

    Error wrong = failure([&] { connect_ssh("127.0.0.1", p, user->name(), host_key, "wrong", password); });
    EXPECT_EQ(wrong.message(), "SSH authentication failed") << wrong.full();
    EXPECT_FALSE(retry::is_transient(wrong));
    // The window reads a sentence; the library's words and code are for the job log.
    EXPECT_EQ(wrong.full(), "SSH authentication failed: The server refused the username or password");
    EXPECT_NE(wrong.logged().find("(libssh2 error -18)]"), std::string::npos) << wrong.logged();
    // The error was created under English and is read again after the switch. Its cause now
    // appears in Russian, so that part is worded when it is read, not when it is thrown.
    i18n::detail::set_language(i18n::Language::Russian);
    EXPECT_TRUE(wrong.full().ends_with(": Сервер отклонил имя пользователя или пароль")) << wrong.full();
}

TEST_F(SshTest, TemporaryRefusalBannerIsReportedAndFinal) {
    Listener listener;
    // The accept in this thread blocks until inspect_host connects below. The thread uses the
    // listener by reference, so it has to be joined before the listener goes out of scope.
    std::thread server([&] {
        int client = accept(listener.fd(), nullptr, nullptr);
        // The array counts its terminating NUL, so the write sends one byte less: 26 of 27.
        const char banner[] = "Not allowed at this time\r\n";
        (void)!write(client, banner, sizeof banner - 1);
        // End the stream, then read until the client hangs up, so that the
        // close never resets the connection under the unread banner.
        shutdown(client, SHUT_WR);
        char sink[256];
        while (read(client, sink, sizeof sink) > 0) {
        }
        close(client);
    });
    Error error = failure([&] { inspect_host("127.0.0.1", listener.port()); });
    // Joined before the checks; destroying a thread that is still joinable would terminate the
    // whole program.
    server.join();
    EXPECT_EQ(error.full(),
              "Could not establish the SSH session before sign-in. Check the address, port, and SSH server log: "
              "The SSH server temporarily refused the connection (Not allowed at this time)");
    EXPECT_FALSE(retry::is_transient(error));
}

TEST_F(SshTest, SilentServerTimesOutTheHandshake) {
    // The kernel completes the TCP connection, so the connect step succeeds and the wait falls
    // entirely in the handshake. This case therefore takes about 10 seconds.
    Listener silent;
    Error error = failure([&] { inspect_host("127.0.0.1", silent.port()); });
    EXPECT_EQ(error.full(),
              "Could not establish the SSH session before sign-in. Check the address, port, and SSH server log: "
              "The server did not complete the SSH handshake within 10 seconds");
    // An assertion that ends the case, because the next line dereferences the pointer.
    ASSERT_NE(io_cause(error), nullptr);
    EXPECT_EQ(io_cause(error)->kind(), IoKind::timed_out);
    EXPECT_TRUE(retry::is_transient(error));
}

TEST_F(SshTest, RefusedConnectionNamesTheConnectStepAndIsRetried) {
    // Nothing listens on this port, so the kernel refuses at once. On Linux that is ECONNREFUSED,
    // number 111, which shows up in the logged text but not in the full one.
    int closed_port = tarnwick_test::free_port();
    Error error = failure([&] { inspect_host("127.0.0.1", std::uint16_t(closed_port)); });
    EXPECT_EQ(error.full(), "Could not connect to the SSH server: The server refused a connection on this port");
    EXPECT_NE(error.logged().find("os error 111]"), std::string::npos) << error.logged();
    EXPECT_TRUE(retry::is_transient(error)) << error.full();
}

TEST_F(SshTest, StopRequestsEndTheHandshakeAndShutRegisteredSockets) {
    {
        // A stop before the call: nothing is dialled.
        Listener tripwire;
        cancel::Cancellation stopped;
        stopped.request();
        // Makes the handle the current one for this thread while the scope lives. Declared after
        // the handle, it is destroyed before it.
        auto scope = stopped.enter();
        EXPECT_TRUE(cancel::is_cancelled(failure([&] { inspect_host("127.0.0.1", tripwire.port()); })));
        EXPECT_EQ(tripwire.take_waiting(), 0);
    }
    {
        // A stop during a handshake that would otherwise wait 10 s.
        Listener silent;
        cancel::Cancellation handle;
        auto scope = handle.enter();
        std::thread stopper([&] {
            // Leaves time for the connection to be made and the handshake to start, so the stop
            // arrives during the wait. If it went unnoticed, the error would be the 10 second
            // timeout and the check below would fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            handle.request();
        });
        Error error = failure([&] { inspect_host("127.0.0.1", silent.port()); });
        stopper.join();
        EXPECT_TRUE(cancel::is_cancelled(error)) << error.full();
    }
    {
        // The link opened under a handle is shut down by its stop request.
        cancel::Cancellation handle;
        auto scope = handle.enter();
        SshConnection connection = sign_in(key(PEER->ed25519));
        // Counterpart of the key sign-in case, where no handle is current and watch is empty.
        EXPECT_TRUE(connection.watch);
        handle.request();
        // The request came after sign-in had finished, so the failure shows that the open socket
        // itself was shut down.
        EXPECT_THROW(SftpChannel::open(connection.handle), Error);
    }
    {
        // A link opened without a handle, registered later on another one.
        SshConnection connection = sign_in(key(PEER->ed25519));
        cancel::Cancellation handle;
        auto scope = handle.enter();
        // Ties an existing link to the handle current on this thread. The connection is declared
        // before the handle here, so it outlives the handle it was registered on.
        connection.watch_cancellation();
        handle.request();
        // Registering again after the stop must report the cancellation instead of quietly
        // succeeding.
        EXPECT_TRUE(cancel::is_cancelled(failure([&] { connection.watch_cancellation(); })));
        EXPECT_THROW(SftpChannel::open(connection.handle), Error);
    }
}

TEST_F(SshTest, SftpRootResolvesFoldersOnly) {
    fs::path files = PEER->sshd->files();
    fs::create_directories(files / "real");
    fs::create_symlink(files / "real", files / "link");
    tarnwick_test::write_file(files / "file.txt", "x");

    SshConnection connection = sign_in(key(PEER->ed25519));
    // Declared after the connection, so the channel is closed while the link under it is still
    // open.
    auto sftp = SftpChannel::open(connection.handle);
    // The expected path is made canonical too, because the server's own directory may lie behind a
    // symbolic link. The link, the ".." step and the trailing slash must all resolve to the same
    // folder.
    EXPECT_EQ(sftp_root(*sftp, (files / "link").string()), fs::canonical(files / "real").string());
    EXPECT_EQ(sftp_root(*sftp, (files / "real/../real/").string()), fs::canonical(files / "real").string());
    EXPECT_EQ(failure([&] { sftp_root(*sftp, (files / "file.txt").string()); }).full(), "SFTP root must be a directory");
    // The server may resolve a missing last component; its status answer
    // then comes from the stat and is final.
    Error missing = failure([&] { sftp_root(*sftp, (files / "missing").string()); });
    ASSERT_TRUE(missing.has<SftpStatusError>()) << missing.full();
    EXPECT_EQ(missing.find<SftpStatusError>()->status(), LIBSSH2_FX_NO_SUCH_FILE);
    EXPECT_FALSE(retry::is_transient(missing));
    // Here the parent folder is missing as well as the last component. The error must name the
    // step of opening the folder and still carry the server's status as its cause.
    Error outside = failure([&] { sftp_root(*sftp, (files / "missing/deeper").string()); });
    EXPECT_EQ(outside.message(), "Could not open the SFTP folder") << outside.full();
    EXPECT_TRUE(outside.has<SftpStatusError>()) << outside.full();
}

}  // namespace
