// The catalog at size: 200 projects with 10,000 and with 100,000 snapshot
// records. Prints the time to open the catalog, to read the first and the
// last history page of one project, and to run start-up recovery over a
// folder of 100 and of 1,000 archives, with the growth between the sizes.
// History pages should not grow with the record count (the index serves
// them); recovery should grow linearly with the archives.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "support/catalog_fixture.hpp"
#include "support/snapshot_archive.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_bench::seconds_of;

constexpr int PROJECTS = 200;

// Pads the number to twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007: 36 characters
// and the terminator, within the buffer's 40.
std::string project_id(int i) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", i);
    return buffer;
}

// All three are in seconds; `main` turns them into milliseconds when printing.
struct Sizes {
    double open = 0;
    double first_page = 0;
    double last_page = 0;
};

Sizes catalog_of(int records) {
    tarnwick_test::TempDir dir("tarnwick-bench-");
    fs::path root = dir.path() / "data";
    auto store = std::make_shared<tarnwick_test::WatchedStore>();
    {
        // This state is confined to the block, so the timed opening below starts from a catalog
        // already filled rather than sharing the one that filled it.
        auto state = wick_desktop::open_app_state(root, store);
        state->catalog.with([&](auto& db) {
            // One transaction covers all the rows, since a commit for every insert would make
            // filling 100,000 records very slow.
            wick_desktop::sqlite::Transaction transaction(db);
            for (int p = 0; p < PROJECTS; ++p)
                db.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", project_id(p),
                       R"({"id":")" + project_id(p) + R"(","name":"p","domain":"","source":{"kind":"sftp","root":"/"}})");
            for (int i = 0; i < records; ++i) {
                wick_desktop::Snapshot s;
                s.id = wick_core::uuid::new_v4();
                // Records are dealt out in turn, so each project gets 50 of 10,000 or 500 of
                // 100,000. The history of the project read below therefore grows tenfold too.
                s.profile_id = project_id(i % PROJECTS);
                // Times one second apart give every record a distinct place in the order; those of
                // one project lie 200 seconds apart.
                s.created_at = 1'700'000'000 + static_cast<std::uint64_t>(i);
                s.bytes = 1'000'000;
                s.file_count = 100;
                s.path = "/archives/" + s.id + ".tar";
                wick_desktop::insert_snapshot(db, s, false);
            }
            transaction.commit();
        });
    }
    Sizes sizes;
    std::shared_ptr<wick_desktop::AppState> state;
    sizes.open = seconds_of([&] { state = wick_desktop::open_app_state(root, store); });
    const std::string project = project_id(7);
    // Stays empty if the history fits on one page, in which case the last-page timing reads that
    // single page again.
    std::optional<wick_desktop::SnapshotCursor> last_cursor;
    sizes.first_page = seconds_of([&] {
        auto page = wick_desktop::snapshot_page(*state, project, std::nullopt);
        if (!page.ok()) throw wick_core::Error(page.error());
    });
    // Walks the history untimed to find the cursor that leads to the final page. The first page is
    // timed before this walk, while the last one has already been read once when its turn comes.
    for (std::optional<wick_desktop::SnapshotCursor> cursor;;) {
        auto page = wick_desktop::snapshot_page(*state, project, cursor);
        if (!page->next) break;
        last_cursor = cursor = page->next;
    }
    sizes.last_page = seconds_of([&] {
        auto page = wick_desktop::snapshot_page(*state, project, last_cursor);
        // A page that still names a successor would mean that the wrong one was timed, so the run
        // fails instead of printing the figure.
        if (!page.ok() || page->next) throw wick_core::Error("not the last page");
    });
    return sizes;
}

// Writes the archives straight into the folder without adding catalog records, so recovery has to
// register every one of them.
double recovery_of(int archives) {
    namespace archive = tarnwick_test::snapshot_archive;
    tarnwick_test::TempDir dir("tarnwick-bench-");
    fs::path root = dir.path() / "data";
    auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::WatchedStore>());
    for (int i = 0; i < archives; ++i) {
        std::vector<archive::File> files{{"index.html", archive::pattern(4096, i + 1)}};
        archive::write_archive(root / "archives", files,
                               archive::manifest(wick_core::uuid::new_v4(), archive::profile, "sftp", files));
    }
    // The plan is prepared outside the timed part; the figure covers only carrying it out.
    auto plan = wick_desktop::prepare_startup_recovery(*state);
    return seconds_of([&] {
        auto report = wick_desktop::run_startup_recovery(*state, *plan, [](const fs::path&) {});
        // Fewer or more registrations than archives written would make the two sizes incomparable,
        // so any difference counts as a failure.
        if (!report.ok() || report->registered != static_cast<std::uint64_t>(archives))
            throw wick_core::Error("recovery did not register every archive: " + report.error());
    });
}

}  // namespace

int main() {
    try {
        Sizes small = catalog_of(10'000);
        Sizes large = catalog_of(100'000);
        std::printf("%-34s %12s %12s %8s\n", "catalog, 200 projects", "10,000", "100,000", "growth");
        auto line = [](const char* what, double a, double b) {
            // Growth is the larger size's time over the smaller's: 2 ms and 3 ms print 1.50x. As
            // the sizes differ tenfold, about 1x means no dependence on size and about 10x means
            // linear growth.
            std::printf("%-34s %10.3f ms %10.3f ms %7.2fx\n", what, a * 1e3, b * 1e3, b / a);
        };
        line("open the catalog", small.open, large.open);
        line("first history page", small.first_page, large.first_page);
        line("last history page", small.last_page, large.last_page);
        double hundred = recovery_of(100);
        double thousand = recovery_of(1000);
        std::printf("%-34s %12s %12s %8s\n", "start-up recovery", "100", "1,000", "growth");
        line("recovery over the archives", hundred, thousand);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "catalog_bench: %s\n", error.what());
        return 1;
    }
}
