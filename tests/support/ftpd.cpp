/*
 * Provides the FTP servers the client is tested against, and the certificates they present. TestCa
 * drives the openssl command line; Vsftpd runs the real server for a freshly made local user;
 * Pyftpd runs an embedded Python script whose faults and listings are scripted through a JSON
 * file. A certificate has to be issued before the server that uses it is built, and its files must
 * last as long as that server. Both server constructors return once the port accepts connections
 * or throw with the server's output, and both record the client's commands for the tests to
 * compare.
 */
#include "support/ftpd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace tarnwick_test {

namespace {

// Runs a shell command that has to succeed and puts its output into the exception. The redirection
// is appended to the end of the text, so in a list or pipeline it would cover just the last
// command.
void must(const std::string& command) {
    std::string output;
    if (run(command + " 2>&1", &output) != 0) throw std::runtime_error(command + ": " + output);
}

// Splits at newlines: "a\n\nb\n" gives "a", "" and "b", so inner empty lines stay and a final
// newline adds none. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Lets other users walk down to `path` (test folders are owner-only).
void open_up(const fs::path& path) {
    ::chmod(path.c_str(), 0755);
}

// The pyftpdlib server: behaviour switches and LIST answers come from a JSON
// file; every command received is appended to commands.log.
constexpr const char* PYFTPD_SCRIPT = R"PY(
import json, os, socket, struct, sys, threading, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

settings = json.load(open(sys.argv[1]))
behaviour = set(settings["behaviour"])
base = FTPHandler
if settings.get("cert"):
    from pyftpdlib.handlers import TLS_FTPHandler
    base = TLS_FTPHandler

from pyftpdlib.filesystems import AbstractedFS

# Served paths answered from other local paths (names a local file system
# cannot hold), the longest first; listings name the served paths.
aliases = sorted(settings["aliases"].items(), key=lambda pair: -len(pair[0]))

class AliasFS(AbstractedFS):
    def ftp2fs(self, ftppath):
        served = self.ftpnorm(ftppath)
        for name, local in aliases:
            if served == name or served.startswith(name + "/"):
                return os.path.join(self.root, local) + served[len(name):]
        return super().ftp2fs(ftppath)

    def fs2ftp(self, fspath):
        for name, local in aliases:
            real = os.path.join(self.root, local)
            if fspath == real or fspath.startswith(real + "/"):
                return name + fspath[len(real):]
        return super().fs2ftp(fspath)

class Handler(base):
    abstracted_fs = AliasFS

    def collect_incoming_data(self, data):
        # Long paths take long commands.
        self._in_buffer.append(data)
        self._in_buffer_len += len(data)
        if self._in_buffer_len > 65536:
            self.respond_w_warning("500 Command too long.")
            self._in_buffer = []
            self._in_buffer_len = 0

    def send_and_hold(self, payload):
        # A 150, `payload` on the data connection, then the connection held
        # open without another byte.
        self.respond("150 Here it comes.")
        def hold():
            while self.data_channel is None:
                time.sleep(0.01)
            sock = self.data_channel.socket
            sock.setblocking(True)
            sock.sendall(payload)
            time.sleep(120)
        threading.Thread(target=hold, daemon=True).start()

    def pre_process_command(self, line, cmd, arg):
        with open(settings["log"], "a") as log:
            log.write(("PASS <hidden>" if cmd == "PASS" else line) + "\n")
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, logfun=None):
        if "retr_426_end" in behaviour and resp.startswith("226") and getattr(self, "_retr", False):
            resp = "426 Connection closed; transfer aborted."
        if "grow_after_retr" in behaviour and resp.startswith("226") and getattr(self, "_retr", False):
            # Same time, new size: only the size check can notice.
            stat = os.stat(self._retr_file)
            with open(self._retr_file, "ab") as f:
                f.write(b"more")
            os.utime(self._retr_file, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        if "auth_inject" in behaviour and resp.startswith("234"):
            resp += "\r\n230 Injected in the clear."
        if resp.startswith("229") and getattr(self, "_pasv6", False):
            self._pasv6 = False
            port = int(resp.split("|||")[1].split("|")[0])
            resp = "227 Entering passive mode (127,0,0,2,%d,%d)." % (port >> 8, port & 255)
        if logfun is None:
            return super().respond(resp)
        return super().respond(resp, logfun)

    def ftp_PASV(self, line):
        if "pasv_refused" in behaviour:
            # A port where nothing listens.
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            self.respond("227 Entering passive mode (127,0,0,1,%d,%d)." % (port >> 8, port & 255))
            return
        if settings["ipv6"]:
            self._pasv6 = True
            return self._make_epasv(extmode=True)
        return super().ftp_PASV(line)

    def ftp_USER(self, line):
        if "user_332" in behaviour:
            self.respond("332 Need account for login.")
            return
        return super().ftp_USER(line)

    def ftp_LIST(self, path):
        if "list_refused" in behaviour:
            self.respond("550 Listing refused.")
            return
        if "list_endless_line" in behaviour:
            # A line longer than any entry, then a data connection held open.
            self.send_and_hold(b"x" * 20000)
            return path
        name = self.fs.fs2ftp(path)
        if name in settings["listings"]:
            data = "".join(l + "\r\n" for l in settings["listings"][name]).encode("utf-8")
            self.push_dtp_data(data, isproducer=False, cmd="LIST")
            return path
        return super().ftp_LIST(path)

    def as_file(self, path):
        # "folder_also_file": a folder read as a file gives "<folder>.as-file".
        if "folder_also_file" in behaviour and os.path.isdir(path) and os.path.isfile(path + ".as-file"):
            return path + ".as-file"
        return path

    def ftp_SIZE(self, path):
        return super().ftp_SIZE(self.as_file(path))

    def ftp_MDTM(self, path):
        path = self.as_file(path)
        if "no_mdtm" in behaviour:
            self.respond("502 Command not implemented.")
            return
        if "slow_mdtm" in behaviour:
            # Far past the client's 30 s, whose socket timer may run late.
            time.sleep(60)
        return super().ftp_MDTM(path)

    def ftp_RETR(self, file):
        file = self.as_file(file)
        self._retr = True
        self._retr_file = file
        if "retr_426_start" in behaviour:
            self.respond("426 Connection closed; transfer aborted.")
            return
        if "grow_on_retr" in behaviour:
            with open(file, "ab") as f:
                f.write(b"more")
        if "shrink_on_retr" in behaviour:
            os.truncate(file, os.path.getsize(file) // 2)
        if "change_on_retr" in behaviour:
            size = os.path.getsize(file)
            with open(file, "wb") as f:
                f.write(b"z" * size)
            later = os.path.getmtime(file) + 1000
            os.utime(file, (later, later))
        if "retr_stall" in behaviour:
            self.send_and_hold(open(file, "rb").read()[: os.path.getsize(file) // 2])
            return file
        if "retr_early_close" in behaviour:
            data = open(file, "rb").read()
            self.push_dtp_data(data[: len(data) // 2], isproducer=False, cmd="RETR")
            return file
        return super().ftp_RETR(file)

    def ftp_PROT(self, line):
        super().ftp_PROT(line)
        if "data_in_clear" in behaviour:
            # "PROT P" is answered, yet data connections stay in the clear.
            self._prot = False

    def ftp_PWD(self, line):
        if "slow_pwd" in behaviour:
            time.sleep(31)
        return super().ftp_PWD(line)

    def ftp_QUIT(self, line):
        if "quit_421" in behaviour:
            self.respond("421 Service closing.")
            self.close_when_done()
            return
        if "quit_reset" in behaviour:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close()
            return
        return super().ftp_QUIT(line)

if "list_no_close_notify" in behaviour:
    from pyftpdlib.handlers import TLS_DTPHandler

    class CutDTP(TLS_DTPHandler):
        # Ends the data connection with a bare TCP close: no close_notify.
        def _do_ssl_shutdown(self):
            self._ssl_established = False
            self.close()

    Handler.dtp_handler = CutDTP

authorizer = DummyAuthorizer()
authorizer.add_user("tester", "secret", settings["files"], perm="elr")
Handler.authorizer = authorizer
Handler.banner = "test server ready"
if "banner_multiline" in behaviour:
    # pyftpdlib sends a long banner as "220-<banner>" and a closing "220 ".
    Handler.banner = ("Welcome to the test server; this greeting is long enough to take several lines\r\n"
                      " 220 an indented line that only looks like an end\r\n"
                      "220-a continuation line")
if settings.get("cert"):
    Handler.certfile = settings["cert"]
    Handler.keyfile = settings["key"]
if not settings["ipv6"]:
    Handler.masquerade_address = "127.0.0.2"
host = "::1" if settings["ipv6"] else "127.0.0.1"
server = FTPServer((host, settings["port"]), Handler)
server.serve_forever()
)PY";

// Tries one TCP connection and closes it again. `host` must be a numeric address, as `inet_pton`
// resolves no names; a colon in it selects IPv6. The server sees a client that sends nothing, so
// the probe leaves no entry in Pyftpd's command log.
bool port_open(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        // The length has to be that of the chosen family's structure, not of the larger storage.
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    // Close-on-exec keeps the descriptor out of child processes that another thread may start
    // meanwhile.
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// --- certificate authority ---------------------------------------------------------------

TestCa::TestCa() {
    // Creates a self-signed root and the small database that `openssl ca` needs; `issue` then
    // signs with both. Everything lives in this object's folder, so issued certificates vanish
    // with it.
    const fs::path dir = dir_.path();
    root_ = dir / "root.pem";
    // `openssl ca` wants its index to exist before the first certificate, even if empty.
    write_file(dir / "index.txt", "");
    // `$dir` is expanded by openssl, not here. The policy asks for a common name and nothing else,
    // `unique_subject = no` lets one name be issued repeatedly, and `copy_extensions = none` means
    // the extensions come from the file that `issue` writes, not from the request.
    write_file(dir / "ca.cnf",
               "[ca]\ndefault_ca = test\n[test]\ndir = " + dir.string() +
                   "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\ncertificate = $dir/root.pem\n"
                   "serial = $dir/serial\nprivate_key = $dir/root.key\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                   "copy_extensions = none\n[any]\ncommonName = supplied\n");
    // A verifying client accepts the root as an issuer because of CA:TRUE and keyCertSign.
    // `-nodes` leaves the key without a passphrase, so later signing can run unattended.
    must("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Tarnwick-test-root -days 30 -keyout " +
         (dir / "root.key").string() + " -out " + root_.string() +
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// Makes a key and a request, then has the root sign it. The files are named after `name`, so
// issuing the same name again overwrites the earlier pair. `name` also goes unquoted into shell
// commands and into the subject, so it must be free of spaces, slashes and shell characters.
TestCa::Issued TestCa::issue(const std::string& name, const std::vector<std::string>& dns,
                             const std::vector<std::string>& ips, bool expired) {
    const fs::path dir = dir_.path();
    Issued issued{dir / (name + ".pem"), dir / (name + ".key")};
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    write_file(dir / (name + ".ext"), "subjectAltName = " + san + "\nbasicConstraints = CA:FALSE\n");
    must("openssl req -new -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + issued.key.string() +
         " -out " + (dir / (name + ".csr")).string());
    std::ostringstream serial;
    // Counts upwards from 0x1000, so certificates of one authority differ in their serial numbers.
    serial << std::hex << (0x1000 + serial_++);
    std::string serial_hex = serial.str();
    // openssl reads the serial as whole bytes and rejects an odd number of hex digits: "1000"
    // passes as it is, "10000" becomes "010000".
    if (serial_hex.size() % 2) serial_hex = "0" + serial_hex;
    // Written before each signing, so this counter decides and not the next number openssl stores
    // itself.
    write_file(dir / "serial", serial_hex + "\n");
    // `openssl ca` accepts explicit dates, which is how a certificate can be expired from birth:
    // its validity lies wholly in 2020.
    std::string dates = expired ? " -startdate 20200101000000Z -enddate 20201231000000Z" : " -days 30";
    // `-batch` answers the confirmation questions, and `-notext` keeps the readable dump out,
    // leaving a plain PEM file.
    must("openssl ca -batch -notext -config " + (dir / "ca.cnf").string() + dates + " -extfile " +
         (dir / (name + ".ext")).string() + " -in " + (dir / (name + ".csr")).string() + " -out " +
         issued.certificate.string());
    ::chmod(issued.key.c_str(), 0644);
    // Servers may read certificate and key as another user, who needs to get through this folder
    // first.
    open_up(dir);
    return issued;
}

// --- vsftpd ---------------------------------------------------------------------------------

std::string vsftpd_unavailable() {
    // Creating a local user and changing its home folder, as the constructor does, takes root.
    if (geteuid() != 0) return "vsftpd tests run as root";
    if (run("command -v vsftpd >/dev/null 2>&1") != 0 && !fs::exists("/usr/sbin/vsftpd")) return "vsftpd is missing";
    return {};
}

// Order matters here: the user and the served folder must exist before usermod, and the
// configuration and its certificate before the spawn. Failure at any step ends in an exception, so
// a constructed object has a port that accepted a connection.
Vsftpd::Vsftpd(Options options) {
    std::random_device random;
    password_ = "pw-" + std::to_string(random()) + "-x";
    user_ = LocalUser::create(password_);
    if (!user_) throw std::runtime_error("could not create a local user for vsftpd");
    const fs::path dir = dir_.path();
    open_up(dir);
    fs::create_directories(files());
    open_up(files());
    // vsftpd enters the home folder before local_root.
    must("usermod -d " + sh_quote(files().string()) + " " + sh_quote(user_->name()));
    // vsftpd refuses sessions when its `secure_chroot_dir` is missing; the distribution's start
    // script normally makes it, and that is not used here.
    fs::create_directories("/var/run/vsftpd/empty");
    port_ = free_port();
    std::string config =
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
        "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
        "local_root=" + files().string() +
        "\npasv_enable=YES\npasv_address=127.0.0.2\npasv_addr_resolve=NO\nport_enable=NO\n"
        "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
        (dir / "vsftpd.log").string() +
        "\nseccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n"
        "max_per_ip=0\nmax_clients=0\nuse_localtime=NO\n";
    // TLS is offered but not demanded: the two "force" settings are off, so plain logins and plain
    // data connections keep working on the same server.
    if (options.tls) {
        config += "ssl_enable=YES\nallow_anon_ssl=NO\nforce_local_logins_ssl=NO\nforce_local_data_ssl=NO\n"
                  "ssl_tlsv1=NO\nssl_sslv2=NO\nssl_sslv3=NO\nrsa_cert_file=" +
                  options.tls->certificate.string() + "\nrsa_private_key_file=" + options.tls->key.string() + "\n";
    }
    // Appended last because vsftpd lets the later line win when a setting appears twice, so a test
    // can override the defaults above.
    for (const auto& line : options.extra_config) config += line + "\n";
    write_file(dir / "vsftpd.conf", config);
    ::chmod((dir / "vsftpd.conf").c_str(), 0600);
    // Declared outside the `if` so that it lasts to the end of the constructor; inside, it would
    // be gone before the spawn below, and the server would not inherit the variable.
    std::optional<EnvGuard> openssl;
    if (options.tls12_only) {
        // The limit is set through OpenSSL's system-wide defaults, which the server's TLS library
        // reads from the file named by OPENSSL_CONF.
        write_file(dir / "openssl.cnf",
                   "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = limits\n"
                   "[limits]\nMaxProtocol = TLSv1.2\n");
        openssl.emplace("OPENSSL_CONF", (dir / "openssl.cnf").string());
    }
    child_ = Child::spawn({"vsftpd", (dir / "vsftpd.conf").string()}, dir / "stderr.log");
    if (!wait_for_port(port_)) throw std::runtime_error("vsftpd did not start: " + read_file(dir / "stderr.log"));
}

// The destructor's body runs before the members are destroyed, so the server has been stopped by
// the time its user and folder go.
Vsftpd::~Vsftpd() { stop(); }

// A test may call this early to make the server disappear; the destructor then calls it again, so
// stopping twice must stay harmless.
void Vsftpd::stop() { child_.stop(); }

// Gives an empty text while the server has not created its log yet. The `error_code` form keeps
// the existence check itself from throwing.
std::string Vsftpd::log() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "vsftpd.log", ec)) return {};
    return read_file(dir_.path() / "vsftpd.log");
}

std::vector<std::string> Vsftpd::commands() const {
    // Lines such as: ... [pid 12] [user] FTP command: Client "127.0.0.1", "RETR /x"
    std::vector<std::string> out;
    // For the line above, `at` finds the client part, `start` the `, "` after the address, and
    // skipping those 3 characters leaves `RETR /x"`, which loses its closing quote and becomes
    // "RETR /x". Lines without the command marker, such as replies, are skipped.
    for (const auto& line : lines_of(log())) {
        auto at = line.find("FTP command: Client \"");
        if (at == std::string::npos) continue;
        auto start = line.find(", \"", at);
        if (start == std::string::npos) continue;
        std::string command = line.substr(start + 3);
        // Removes one quote at most, so a path that itself ends in a quote keeps its own.
        if (!command.empty() && command.back() == '"') command.pop_back();
        out.push_back(command);
    }
    return out;
}

// --- pyftpdlib -------------------------------------------------------------------------------

std::string pyftpd_unavailable() {
    // Tests the same interpreter the constructor starts, as another python3 in PATH may have other
    // modules. OpenSSL is what pyftpdlib's TLS handler builds on.
    if (run("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL' >/dev/null 2>&1") != 0)
        return "python3-pyftpdlib or python3-openssl is missing";
    return {};
}

Pyftpd::Pyftpd(Options options) {
    const fs::path dir = dir_.path();
    fs::create_directories(files());
    // Scripted folders exist, so that the client can change into them.
    for (const auto& [folder, lines] : options.listings) {
        // Aliased folders are left out because their names may be ones the local file system
        // cannot hold; the script maps them to other local paths. The added "/" keeps the match to
        // whole names: the alias "/long" covers "/long/x" but not "/longer".
        bool aliased = false;
        for (const auto& [served, local] : options.aliases)
            aliased = aliased || folder == served || folder.starts_with(served + "/");
        // The leading slash must go: joined with an absolute path, `files()` would be dropped and
        // the folder made in the real root. "/a/b" becomes "a/b" below `files()`. Listing keys
        // therefore have to begin with a slash.
        if (!aliased) fs::create_directories(files() / folder.substr(1));
    }
    write_file(dir / "server.py", PYFTPD_SCRIPT);
    // Must match the address the script binds, which it also picks from `ipv6`.
    const std::string host = options.ipv6 ? "::1" : "127.0.0.1";
    // Another program may take the free port before the server binds it; a
    // server that could not bind is started again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        // The script looks these keys up by name, so a renamed one has to change on both sides.
        // Each listing is a list of lines that the script sends as they are, with CRLF added,
        // whatever the folder really contains.
        nlohmann::json settings = {
            {"behaviour", options.behaviour}, {"listings", options.listings}, {"aliases", options.aliases},
            {"ipv6", options.ipv6},
            {"files", files().string()},      {"log", (dir / "commands.log").string()}, {"port", port_},
        };
        // Without these keys the script chooses the plain FTP handler; with "cert" present it
        // switches to the TLS one.
        if (options.tls) {
            settings["cert"] = options.tls->certificate.string();
            settings["key"] = options.tls->key.string();
        }
        write_file(dir / "settings.json", settings.dump());
        write_file(dir / "commands.log", "");
        // Emptied for each attempt, since the loop below searches this log: a bind error left from
        // the previous port would make the new attempt look failed at once.
        write_file(dir / "server.log", "");
        child_ = Child::spawn({"/usr/bin/python3", (dir / "server.py").string(), (dir / "settings.json").string()},
                              dir / "server.log");
        bool in_use = false;
        // Up to 200 checks 50 ms apart, so about 10 seconds for an attempt; a bind error in the
        // log ends it early.
        for (int i = 0; i < 200 && !in_use; ++i) {
            if (port_open(host, port_)) return;
            in_use = log().find("Address already in use") != std::string::npos;
            if (!in_use) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The process of this attempt has to be gone before `child_` is given the next one, or
        // before the exception leaves the constructor.
        child_.stop();
        // Only a taken port is worth another try; a script error or a timeout would most likely
        // repeat, so those go straight to the exception with the log.
        if (!in_use) break;
    }
    throw std::runtime_error("pyftpdlib did not start: " + log());
}

Pyftpd::~Pyftpd() { child_.stop(); }

// In the order received. The script writes a command down before it handles it, so refused
// commands are listed too, and a password appears as "PASS <hidden>".
std::vector<std::string> Pyftpd::commands() const { return lines_of(read_file(dir_.path() / "commands.log")); }

// The server's own output, including Python errors; the constructor searches it for the bind error
// and quotes it when the start fails.
std::string Pyftpd::log() const { return read_file(dir_.path() / "server.log"); }

}  // namespace tarnwick_test
