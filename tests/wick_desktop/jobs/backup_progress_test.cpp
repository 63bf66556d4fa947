// What the run's observers make of the engine's notices: the progress
// record and the job-log lines, in both languages; a poisoned progress slot
// that still lets the sink hear every record.
#include <gtest/gtest.h>

#include <thread>

#include "support/backup_run_fixture.hpp"
#include "wick_core/snapshot/writer.hpp"

using namespace wick_desktop;
using wick_core::i18n::Language;
using wick_core::snapshot::ArchiveProgress;

namespace {

// Drives the observer factories and ProgressStream directly, without running a backup, and checks
// what each notice turns into. The fixture's sink appends every BackupEvent to one list, which is
// then filtered into progress records or log reasons, in arrival order. Two other views are
// compared with that list: the journal, read back through backup_log::tail with the same root and
// job, and the progress slot in state, read through current_progress. Tests that send several
// batches clear the list between them, while the journal keeps growing.
struct Heard {
    std::vector<BackupEvent> events;
    std::vector<std::string> log_reasons() const {
        std::vector<std::string> out;
        for (const auto& event : events)
            if (auto* log = std::get_if<BackupEvent::Log>(&event.value)) out.push_back(log->entry.event.reason);
        return out;
    }
    std::vector<BackupProgress> records() const {
        std::vector<BackupProgress> out;
        for (const auto& event : events)
            if (auto* progress = std::get_if<BackupEvent::Progress>(&event.value)) out.push_back(progress->progress);
        return out;
    }
};

class Observers : public ::testing::Test, public tarnwick_test::BackupFixture {
protected:
    // Declared first because members are initialised in declaration order, and both the journal
    // and the stream take this id.
    const std::string job = wick_core::uuid::new_v4();
    backup_log::Journal journal = backup_log::Journal::create(root(), job);
    Heard heard;
    // The sink captures this and writes to heard, so heard is declared before the stream.
    ProgressStream stream{job, state, [this](const BackupEvent& event) { heard.events.push_back(event); }};
};

// Phase and path are fixed so that cases differ only in status and counts; the phase comes back as
// the record's phase.
wick_core::transfer::Event event(std::string status, std::uint64_t index, std::uint64_t count) {
    wick_core::transfer::Event e;
    e.phase = "Copying";
    e.path = "site/a.html";
    e.status = std::move(status);
    e.index = index;
    e.count = count;
    return e;
}

}  // namespace

TEST_F(Observers, TransferEventsBecomeRecordsAndLogLines) {
    struct Case {
        const char* status;
        // The index counts from 1 and includes the file in hand, so "started" 3 of 10 means 2
        // done, while "completed" 3 means 3. A failure at index 0 must give 0, not an unsigned
        // wrap-around.
        std::uint64_t index, count, done;
        bool logged;
    } cases[] = {
        {"completed", 3, 10, 3, true}, {"started", 3, 10, 2, true}, {"failed", 0, 10, 0, true},
        {"progress", 5, 10, 4, false}, {"skipped", 1, 1, 0, true},
    };
    auto observer = backup_run::transfer_observer(stream, journal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Without this the single-record check would also count the previous cases.
        heard.events.clear();
        auto e = event(c.status, c.index, c.count);
        observer(e);
        auto records = heard.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].done, c.done);
        EXPECT_EQ(records[0].total, c.count);
        EXPECT_EQ(records[0].phase, "Copying");
        EXPECT_EQ(records[0].event, e);
        // The slot in state must hold the same record that the sink heard.
        EXPECT_EQ(current_progress(*state), records[0]);
        EXPECT_EQ(heard.log_reasons().size(), c.logged ? 1u : 0u);
    }
    // Four of the five cases are logged; "progress" is not, which keeps byte-level notices out of
    // the journal.
    EXPECT_EQ(backup_log::tail(root(), job).entries.size(), 4u);
}

TEST_F(Observers, RetriesAreLoggedWithLabelAttemptAndMaximum) {
    auto observer = backup_run::retry_observer(stream, journal);
    // The observer is made once, outside either language, so the wording has to be chosen when it
    // is called.
    wick_core::i18n::with_language(Language::English, [&] { observer("Database dump over SSH", 2); });
    wick_core::i18n::with_language(Language::Russian, [&] { observer("Дамп БД по SSH", 3); });
    EXPECT_EQ(heard.log_reasons(), (std::vector<std::string>{"Database dump over SSH · retry 2/3",
                                                              "Дамп БД по SSH: повторная попытка 3/3"}));
    auto entries = backup_log::tail(root(), job).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].event.status, "retry");
    // A retry is also reported as progress, with the logged text as its phase.
    EXPECT_EQ(heard.records().back().phase, "Дамп БД по SSH: повторная попытка 3/3");
}

TEST_F(Observers, ArchiveProgressOfAListedAndOfAWalkedSource) {
    wick_core::i18n::with_language(Language::English, [&] {
        auto listed = backup_run::archive_progress(stream, journal, false);
        // A quick listing: the first notice is reported, later ones within
        // 200 ms are not, and nothing is logged before 5 s.
        listed(ArchiveProgress{ArchiveProgress::Scanning{0}});
        listed(ArchiveProgress{ArchiveProgress::Scanning{7}});
        // Copying notices are not held to the 200 ms gap: 0, 1 and 3 arrive back to back and each
        // gives a record.
        listed(ArchiveProgress{ArchiveProgress::Copying{0, 3}});
        listed(ArchiveProgress{ArchiveProgress::Copying{1, 3}});
        // Once done equals total the phase turns to verifying; an empty list, 0 of 0, gets there
        // with its first notice.
        listed(ArchiveProgress{ArchiveProgress::Copying{3, 3}});
        listed(ArchiveProgress{ArchiveProgress::Copying{0, 0}});
        std::vector<std::string> phases;
        for (const auto& record : heard.records()) phases.push_back(record.phase + " " + std::to_string(record.done));
        EXPECT_EQ(phases, (std::vector<std::string>{"Scanning folders, files found 0", "Copying files 0",
                                                    "Copying files 1", "Verifying and saving the archive 3",
                                                    "Verifying and saving the archive 0"}));
        // Only the notices with nothing copied yet, 0 of 3 and 0 of 0, announce the list.
        EXPECT_EQ(heard.log_reasons(), (std::vector<std::string>{"File list ready. Files to copy: 3",
                                                                 "File list ready. Files to copy: 0"}));

        heard.events.clear();
        auto walked = backup_run::archive_progress(stream, journal, true);
        // Unlike a quick listing, a walk is logged at its first notice; the second adds no line.
        walked(ArchiveProgress{ArchiveProgress::Streaming{0}});
        walked(ArchiveProgress{ArchiveProgress::Streaming{1}});
        walked(ArchiveProgress{ArchiveProgress::Copying{2, 2}});
        EXPECT_EQ(heard.log_reasons(), (std::vector<std::string>{"Walking SFTP folders, files copied",
                                                                 "SFTP walk finished. Files copied: 2"}));
        EXPECT_EQ(heard.records().back().phase, "Verifying and saving the archive");
        EXPECT_EQ(heard.records().back().unit, "files");
    });
}

TEST_F(Observers, DumpProgressCountsWholeMebibytesAgainstTheLimit) {
    auto progress = backup_run::dump_progress(stream, "Direct database dump", 2048);
    // This is 5,255,225 bytes: five whole mebibytes, with the 12,345 bytes left over dropped.
    progress((5u << 20) + 12345);
    auto record = heard.records().back();
    EXPECT_EQ(record.done, 5u);
    EXPECT_EQ(record.total, 2048u);
    // Marks the total as a ceiling, not as the expected size of the dump.
    EXPECT_TRUE(record.limit);
}

TEST_F(Observers, APoisonedSlotStillLetsTheSinkHearRecords) {
    stream.report(1, 2, "Listing files", "", false);
    state->progress.poison();
    stream.report(2, 2, "Copying files", "files", false);
    ASSERT_EQ(heard.records().size(), 2u);
    EXPECT_EQ(heard.records().back().phase, "Copying files");
    // The poisoned slot reads as empty, although the sink received both records.
    EXPECT_FALSE(current_progress(*state));
    clear_progress(*state);  // never fails
}

// A crawl's requests carry no count of their own: the card keeps the crawl's
// count while they run instead of falling back to "files: 0".
TEST_F(Observers, TransfersWithoutACountKeepTheReportedCount) {
    auto observer = backup_run::transfer_observer(stream, journal);
    // Before anything was counted, the transfer alone.
    observer(event("started", 0, 0));
    EXPECT_EQ(heard.records().back().done, 0u);
    EXPECT_EQ(heard.records().back().unit, files_unit());

    // Sets the count, unit and phase that the uncounted transfers below must keep.
    stream.report(3, 12, "Downloading over HTTP/HTTPS", "URL", false);
    for (const char* status : {"started", "progress", "skipped", "completed"}) {
        SCOPED_TRACE(status);
        auto e = event(status, 0, 0);
        observer(e);
        auto record = heard.records().back();
        // Even "completed" leaves the count at 3, since an event with index and count 0 says
        // nothing about the crawl's position.
        EXPECT_EQ(record.done, 3u);
        EXPECT_EQ(record.total, 12u);
        EXPECT_EQ(record.unit, "URL");
        EXPECT_EQ(record.phase, "Downloading over HTTP/HTTPS");
        // Only the attached event changes, so the current request can still be shown beside the
        // crawl's count.
        EXPECT_EQ(record.event, e);
        EXPECT_EQ(current_progress(*state), record);
    }
    // A counted transfer is its own count again.
    observer(event("completed", 5, 9));
    // The event's own 5 of 9 replaces the remembered 3 of 12.
    EXPECT_EQ(heard.records().back().done, 5u);
    EXPECT_EQ(heard.records().back().total, 9u);
}
