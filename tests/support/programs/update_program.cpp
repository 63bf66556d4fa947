// The program inside the program folders of the updater's tests: the real
// update modes with short waits, and a behaviour read from the folder's
// `Contents/behaviour` ("VERSION ACTION"), which every start appends to
// DATA/events.log.
//
//   install URL KEY CA DATA [LIMIT]
//                             check the channel and install (the old program),
//                             LIMIT the package size limit
//   --supervise-update ...    the supervisor
//   --update-ready M --data-dir DATA, --update-rolled-back --data-dir DATA,
//   --data-dir DATA           a started program; ACTION decides:
//     confirm  open the catalog for the update and create the marker
//     hang     never confirm
//     exit     end with status 3 at once
//     migrate  change the catalog's schema, then end with status 4
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/updater/update_install.hpp"
#include "tarnwick_iced/updater/update_restart.hpp"
#include "wick_core/error.hpp"

namespace fs = std::filesystem;
namespace updater = tarnwick_iced::updater;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void log(const fs::path& data, const std::string& line) {
    std::ofstream(data / "events.log", std::ios::app) << line << "\n";
}

updater::Waits short_waits() {
    updater::Waits waits;
    waits.parent = std::chrono::milliseconds(5000);
    waits.parent_poll = std::chrono::milliseconds(20);
    waits.ready = std::chrono::milliseconds(10000);
    waits.ready_poll = std::chrono::milliseconds(20);
    waits.busy_retry = std::chrono::milliseconds(20);
    return waits;
}

int run(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "install" && (args.size() == 5 || args.size() == 6)) {
        updater::InstallLimits limits;
        if (args.size() == 6) limits.package = std::stoull(args[5]);
        updater::Channel channel{args[1], slurp(args[2]), fs::path(args[3])};
        const fs::path data = args[4];
        std::optional<updater::Release> release;
        {
            auto opened = tarnwick_iced::catalog::open(data, false);
            release = updater::check(channel);
            if (!release) throw wick_core::Error("no release");
            updater::install(*opened.state, *release, channel, limits);
        }
        log(data, "installing " + release->version.text());
        return 0;
    }
    auto outcome = updater::startup(args, short_waits());
    if (std::holds_alternative<updater::StartupOutcome::Done>(outcome.value)) return 0;
    auto& go = std::get<updater::StartupOutcome::Continue>(outcome.value);
    if (go.remaining.size() != 2 || go.remaining[0] != "--data-dir") throw wick_core::Error("usage");
    const fs::path data = go.remaining[1];
    std::istringstream behaviour(slurp(updater::platform::installed_bundle() / "Contents" / "behaviour"));
    std::string version, action;
    behaviour >> version >> action;
    const std::string mode = go.ready_marker ? "ready" : go.rolled_back ? "rolled-back" : "plain";
    log(data, version + " " + mode + " " + action);
    if (!go.ready_marker) return 0;
    if (action == "confirm") {
        auto opened = tarnwick_iced::catalog::open(data, true);
        int fd = ::open(go.ready_marker->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return 5;
        ::close(fd);
        return 0;
    }
    if (action == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (action == "migrate") {
        auto opened = tarnwick_iced::catalog::open(data, true);
        sqlite3* db = nullptr;
        sqlite3_open((data / "catalog.sqlite").c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE upgraded(x); PRAGMA user_version = 9;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return 4;
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const wick_core::Error& error) {
        std::fprintf(stderr, "Error: %s\n", error.full().c_str());
        return 1;
    }
}
