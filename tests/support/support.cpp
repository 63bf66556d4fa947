/*
 * Supplies the process, file, port and environment helpers that the other test supports build on.
 * Child wraps the engine's process type: spawn() sends output to a log or /dev/null, and stop(),
 * which the destructor and move assignment also call, ends the whole process group. A server test
 * usually takes a number from free_port(), spawns the server with it and then polls with
 * wait_for_port(). TempDir and Env undo their changes in their destructors.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wick_core/error.hpp"

namespace tarnwick_test {

// The pointer is kept and not the text, so name has to outlive the guard, as a string literal
// does.
Env::Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

Env::~Env() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}


namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp needs the six X at the end and replaces them in place, so pattern holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Folders made read-only by a test must still go.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a folder on the next increment, so rights added here come in time
        // for reading it. Symbolic links are left out because fs::permissions follows them and
        // would change a target outside this folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname then reads back.
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Nothing reserves the number after this close, so callers should bind it soon and be ready
    // for another process to be faster.
    close(fd);
    return ntohs(address.sin_port);
}

fs::path testdata() { return TARNWICK_TESTDATA; }

std::string read_testdata(const std::string& relative) {
    const fs::path path = testdata() / relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + path.string() + " (see tests/data/*/SOURCE.md)");
    std::stringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail bit on buffer, not the bad bit on in, so it passes here and
    // gives an empty string.
    if (in.bad()) throw std::runtime_error("could not read test data file " + path.string());
    return buffer.str();
}

Child Child::spawn(const std::vector<std::string>& argv, const fs::path& log) {
    namespace process = wick_core::process;
    if (argv.empty()) throw std::runtime_error("nothing to start");
    const std::string out = log.empty() ? std::string("/dev/null") : log.string();
    // O_APPEND keeps what an earlier process wrote to the same log, as when a server is started
    // again. O_CLOEXEC keeps this descriptor number out of other programs this process starts.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("could not open " + out);
    process::Command command = process::Command::inherit(argv[0]);
    command.arguments.assign(argv.begin() + 1, argv.end());
    command.descriptors = {{fd, 1}, {fd, 2}};
    Child child;
    try {
        child.child_.emplace(process::Child::spawn(command, process::Pipes{}));
    } catch (const wick_core::Error& error) {
        ::close(fd);
        // The engine's error becomes a std::runtime_error, the type the other helpers throw.
        throw std::runtime_error("could not start " + argv[0] + ": " + error.full());
    }
    ::close(fd);
    return child;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        // Moving an optional leaves the source engaged, so exchange empties it; otherwise both
        // values would try to stop the same process.
        child_ = std::exchange(other.child_, std::nullopt);
    }
    return *this;
}

Child::~Child() { stop(); }

int Child::wait() {
    if (!child_ || child_->reaped()) return -1;
    wick_core::process::ExitStatus status;
    try {
        status = child_->wait();
    } catch (const wick_core::Error&) {
        return -1;
    }
    // An exit status of 3 returns 3, and an end by SIGKILL returns -9.
    return status.signaled ? -status.code : status.code;
}

void Child::stop() {
    if (!child_) return;
    // Servers get a moment to end by themselves (removing their sockets and
    // lock files); what is left of the group then goes the product's way.
    if (!child_->reaped()) {
        // Until the child is reaped its number cannot pass to another process, so signalling it is
        // sound. The negative number reaches the group, the plain one the child itself.
        const pid_t pid = child_->pid();
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        // 200 rounds of 10 ms give the child about two seconds; try_wait() reaps it as soon as it
        // has ended.
        for (int i = 0; i < 200; ++i) {
            try {
                if (child_->try_wait()) break;
            } catch (const wick_core::Error&) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    child_->kill_descendants();
    child_.reset();  // an unreaped child: its group killed and reaped
}

int run(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // The output was read to its end first, since closing the pipe early could kill the command
    // with SIGPIPE and change its status.
    int status = pclose(pipe);
    if (output) *output = text;
    // "exit 3" gives 3 and a command the shell cannot find gives 127, while a shell ended by a
    // signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file gives an empty string, unlike read_testdata(), so a log can be asked for before
// it exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool wait_for_port(int port, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        // Each try takes a new socket, because one whose connect failed cannot be relied on for
        // another. The successful probe is a real connection that closes at once, so it may show
        // in the server's log.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string all_process_texts() {
    std::string out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = readdir(proc)) {
        // Only the folders named by a process number begin with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        for (const char* file : {"cmdline", "environ"}) {
            // Plain reads: a process that ends while it is read fails the
            // read with ESRCH, which a file stream would throw.
            const std::string path = std::string("/proc/") + entry->d_name + "/" + file;
            // Opening can fail for a process that has ended or, with environ, belongs to another
            // user; its line then stays empty.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buffer[4096];
                for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
                ::close(fd);
            }
            out += '\n';
        }
    }
    closedir(proc);
    return out;
}

std::string sh_quote(const std::string& text) {
    std::string out = "'";
    // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'. An empty text becomes '', which still counts as an argument.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace tarnwick_test
