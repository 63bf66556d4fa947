// A downloaded update package: its minisign signature, checked against the
// built-in key together with the release version and time it signs, and its
// unpacking (a gzip-compressed TAR archive holding one program folder whose
// name ends in ".app") into a staging folder without letting any path, file
// type or size escape or overflow it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_iced/updater/update_check.hpp"

namespace tarnwick_iced::updater::platform {

// The lines of a text without their line ends (LF or CR LF).
std::vector<std::string_view> lines(std::string_view text);

// A minisign public key: its 8-byte key id and Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    // From the Base64 text of the key document (surrounding white space
    // ignored). Throws the decoder's or the document's error.
    static PublicKey decode(std::string_view base64);
};

// A minisign signature document. Only the prehashed form (BLAKE2b-512 of the
// file signed), which minisign writes by default, can be checked while the
// file streams by; the legacy form is refused.
struct Signature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
    static Signature decode(std::string_view base64);
};

// The value of the trusted comment's first tab-separated part that begins
// with `key`, or none.
std::optional<std::string_view> comment_field(std::string_view trusted_comment, std::string_view key);

// Reads `fd` from its position to its end in 64 KiB chunks and checks the
// signature and the signed "version:" and "released_at:" fields.
void verify_download(int fd, std::string_view key, std::string_view signature, const Version& expected_version,
                     std::uint64_t expected_time);

struct UnpackLimits {
    std::uint64_t decompressed = 4'294'967'296;  // the TAR reader sees the end of the archive here
    std::uint64_t entries = 40'000;
    std::uint64_t total_size = 2'147'483'648;  // sum of the entries' sizes
};

// Unpacks the package read from `fd` (from its position; closed on return)
// into `destination` and returns the bundle's path (the destination joined
// with the archive's top folder). Entries unpacked before a failure stay.
std::filesystem::path unpack(int fd, const std::filesystem::path& destination, const UnpackLimits& limits = {});

}  // namespace tarnwick_iced::updater::platform
