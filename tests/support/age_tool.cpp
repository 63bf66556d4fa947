/*
 * Runs the `age` command under a small Python script that types the passphrase, so tests need
 * nobody at a terminal. Both public calls build a quoted argument string and hand it to one shared
 * function. That function writes the script to a temporary folder, runs it through the shell and
 * returns its exit status.
 */
#include "support/age_tool.hpp"

#include "support/support.hpp"

namespace tarnwick_test {

namespace {

// The word is counted over everything seen so far, so a prompt split across two reads still
// counts, and two prompts get two answers. On Linux the read fails once `age` has closed the
// terminal, which ends the loop. The terminal text is printed only for a non-zero status.
const char* drive_script = R"(import os, pty, sys
passphrase = sys.argv[1].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execvp("age", ["age"] + sys.argv[2:])
seen = b""
sent = 0
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while seen.count(b"passphrase") > sent:
        os.write(fd, passphrase + b"\r")
        sent += 1
_, status = os.waitpid(pid, 0)
if status:
    sys.stderr.write(seen.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
)";

// A quote inside closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
// Empty text becomes '', which still holds its place as an argument.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs `age` with `arguments` (already quoted) under the terminal driver.
int drive(const std::string& passphrase, const std::string& arguments, std::string* output) {
    TempDir scripts("tarnwick-age-tool-");
    std::filesystem::path script = scripts.path() / "drive.py";
    write_file(script, drive_script);
    return run("python3 " + quoted(script.string()) + " " + quoted(passphrase) + " " + arguments + " 2>&1", output);
}

}  // namespace

int age_encrypt(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& passphrase,
                std::string* output) {
    return drive(passphrase, "-e -p -o " + quoted(out.string()) + " " + quoted(in.string()), output);
}

int age_decrypt(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& passphrase,
                std::string* output) {
    return drive(passphrase, "-d -o " + quoted(out.string()) + " " + quoted(in.string()), output);
}

}  // namespace tarnwick_test
