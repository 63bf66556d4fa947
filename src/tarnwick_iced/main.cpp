// Program entry: until the window arrives the program answers its version and
// its help text only.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "wick_core/platform.hpp"

namespace {

void print_help() {
    std::printf(
        "Usage: tarnwick-iced [--data-dir PATH] [--version] [--self-check] [-h | --help]\n"
        "\n"
        "Tarnwick keeps verified backups of web sites, servers, S3 buckets,\n"
        "Kubernetes configuration and databases.\n"
        "\n"
        "  --data-dir PATH  use PATH as the data directory\n"
        "  --version        print the version and exit\n"
        "  -h, --help       print this help and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
    wick_core::platform::ignore_sigpipe();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("Tarnwick %s\n", TARNWICK_VERSION);
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            print_help();
            return 0;
        }
    }
    print_help();
    return 0;
}
