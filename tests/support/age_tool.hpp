// The `age` command-line tool, driven for tests that need files it made.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick_test {

// Encrypts `in` into `out` with `age -e -p`, answering its passphrase prompts
// through a pseudo-terminal (the tool reads a passphrase from a terminal
// only). Returns the exit status; the terminal's output goes to `output`.
int age_encrypt(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& passphrase,
                std::string* output = nullptr);

// Decrypts `in` into `out` with `age -d`, typing the passphrase at its
// terminal prompt the same way. Returns the exit status.
int age_decrypt(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& passphrase,
                std::string* output = nullptr);

}  // namespace tarnwick_test
