// The job log: its line format and sequence, which lines are final, the
// sticky write error on a full disk, the tail window and the export.
// Test labels: concurrency
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/backup_log.hpp"

namespace fs = std::filesystem;

namespace {

// The files this program flushed with a data-only sync, by path.
std::mutex synced_mutex;
// Guarded by synced_mutex, as are the two variables after it. Paths are only ever appended, so
// entries from earlier tests stay in the list. A test must therefore count matches for its own
// file and not rely on the total.
std::vector<std::string> synced;
// While set, the names in this folder at each data-only sync.
fs::path watched;
// One inner list per sync made while a folder is watched. An empty inner list means a sync ran
// while the folder was empty, which differs from no sync at all.
std::vector<std::vector<std::string>> seen_at_sync;

}  // namespace

// Every fdatasync of this program, the journal's included, comes here first:
// a kill of the process would not lose unflushed lines, so whether the final
// line reached the disk can only be seen at the call.
extern "C" int fdatasync(int fd) {
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    // When the link cannot be read the length is -1. The call then goes unrecorded, but the real
    // sync below still runs.
    if (length > 0) {
        std::lock_guard lock(synced_mutex);
        synced.emplace_back(target, static_cast<std::size_t>(length));
        // The listing is taken before the system call, so it shows which names existed while the
        // data was not yet known to be on disk.
        if (!watched.empty()) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(watched)) names.push_back(entry.path().filename());
            // Directory iteration has no defined order, and sorting lets a test compare the list
            // with a fixed one.
            std::sort(names.begin(), names.end());
            seen_at_sync.push_back(std::move(names));
        }
    }
    // Goes straight to the kernel, since calling fdatasync by name here would enter this function
    // again without end. The return value and errno reach the caller as they would from the
    // library.
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

namespace fs = std::filesystem;
using tarnwick_test::error_in_english;
using tarnwick_test::TempDir;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;
using wick_core::transfer::Event;
using wick_desktop::backup_log::Entry;
using wick_desktop::backup_log::Journal;

// The initializer registers the environment before main runs, so its set-up comes before the first
// test. GoogleTest owns and deletes the object, hence no delete here.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// getline drops the line feed and also returns a last line that lacks one, so the result cannot
// show whether the file ends properly. The sequence test checks the last byte separately for that
// reason.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The phase is not the job's own, so an event built here never ends the job, even with the status
// "completed".
Event transfer(std::string status, std::uint64_t index) {
    Event event;
    event.phase = "Downloading over SFTP";
    event.path = "www/index.html";
    event.status = std::move(status);
    event.bytes = 120;
    event.total = 120;
    event.index = index;
    event.count = 3;
    event.elapsed_ms = 7;
    return event;
}

// Set-id and sticky bits survive the mask, so comparing with owner bits alone also proves that
// group and others have no access.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

TEST(JournalTest, WritesOneCompactLinePerEntryInSequence) {
    TempDir root;
    const std::string job = wick_core::uuid::new_v4();
    Journal journal = with_language(Language::English, [&] { return Journal::create(root.path(), job); });
    const fs::path file = root.path() / "logs" / (job + ".jsonl");
    EXPECT_EQ(journal.file(), file);
    EXPECT_EQ(mode_of(root.path() / "logs"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);

    auto [started, started_error] =
        with_language(Language::English, [&] { return journal.status("started", "Backup started"); });
    EXPECT_EQ(started.sequence, 1u);
    EXPECT_FALSE(started_error);
    auto [copied, copied_error] = journal.append(transfer("completed", 1));
    EXPECT_EQ(copied.sequence, 2u);
    // The phase word is chosen when the line is logged, not when the journal is created. One log
    // can thus hold "Job" and "Задание" side by side.
    auto [finished, finished_error] =
        with_language(Language::Russian, [&] { return journal.status("completed", "Копия сохранена"); });
    EXPECT_EQ(finished.sequence, 3u);
    EXPECT_EQ(finished.event.phase, "Задание");

    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    const std::string t = std::to_string(started.time);
    // Pins the exact bytes, including key order, the absence of spaces and null for an unknown
    // total. The time cannot be predicted, so it is taken from the returned entry.
    EXPECT_EQ(lines[0], R"({"sequence":1,"time":)" + t +
                            R"(,"event":{"phase":"Job","path":"","status":"started","bytes":0,"total":null,)"
                            R"("index":0,"count":0,"elapsed_ms":0,"reason":"Backup started"}})");
    EXPECT_EQ(Entry::parse(lines[1]), copied);
    EXPECT_EQ(Entry::parse(lines[2]), finished);
    EXPECT_EQ(tarnwick_test::read_file(file).back(), '\n');

    // A job has one log: a second journal for the same id is refused.
    EXPECT_NE(tarnwick_test::error_of([&] { Journal::create(root.path(), job); }), "no error");
}

TEST(JournalTest, LinesFromManyThreadsNeverInterleaveAndKeepSequenceOrder) {
    TempDir root;
    Journal journal = Journal::create(root.path(), wick_core::uuid::new_v4());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([journal, t] {
            for (int i = 0; i < 250; ++i) journal.append(transfer(t % 2 ? "started" : "completed", i));
        });
    for (auto& thread : threads) thread.join();
    const auto lines = lines_of(journal.file());
    ASSERT_EQ(lines.size(), 1000u);
    // Numbering and writing must be one step. If a thread took number 5 and wrote after the holder
    // of number 6, the fifth line would carry 6 and fail here.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Entry::parse(lines[i]).sequence, i + 1);
}

TEST(JournalTest, JobIdsMustBeCanonicalUuidsBeforeTheyNameAFile) {
    TempDir root;
    // Each id breaks the canonical form in its own way: empty, a path, upper case, no hyphens, a
    // slash as last character, an added extension. The one with the slash still has 36 characters,
    // so a length check alone would let it through.
    const std::string ids[] = {"", "../../etc/passwd", "5A0E8F1C-8C1B-4E1A-9E7B-3C0F4A7D2B10",
                               "5a0e8f1c8c1b4e1a9e7b3c0f4a7d2b10", "5a0e8f1c-8c1b-4e1a-9e7b-3c0f4a7d2b1/",
                               "5a0e8f1c-8c1b-4e1a-9e7b-3c0f4a7d2b10.jsonl"};
    for (const auto& id : ids) {
        EXPECT_EQ(error_in_english([&] { Journal::create(root.path(), id); }), "Invalid job id") << id;
        EXPECT_EQ(error_in_english([&] { wick_desktop::backup_log::tail(root.path(), id); }), "Invalid job id");
        EXPECT_EQ(error_in_english([&] {
                      wick_desktop::backup_log::export_log(root.path(), id, root.path() / "copy.jsonl");
                  }),
                  "Invalid job id");
    }
    // Creating a journal makes the logs folder, so its absence shows that the id is checked before
    // anything touches the disk.
    EXPECT_FALSE(fs::exists(root.path() / "logs"));
}

TEST(JournalTest, FinalLinesAreJobLinesThatEndTheJobInEitherLanguage) {
    struct Case {
        std::string phase;
        std::string status;
        bool final;
    };
    // A line is final only if its phase is the job's in one of the two languages and its status is
    // exactly "completed", "failed" or "stopped". "Completed" with a capital fails the match, and
    // so does a completed transfer.
    const Case cases[] = {
        {"Job", "completed", true},       {"Задание", "failed", true},   {"Задание", "stopped", true},
        {"Job", "warning", false},        {"Job", "started", false},     {"Job", "Completed", false},
        {"Downloading over SFTP", "completed", false}, {"Загрузка SFTP", "failed", false},
    };
    for (const auto& c : cases) {
        Event event;
        event.phase = c.phase;
        event.status = c.status;
        // The current language must not matter, because a log written in Russian may be read after
        // the user switches to English.
        for (Language language : {Language::English, Language::Russian})
            EXPECT_EQ(with_language(language, [&] { return wick_desktop::backup_log::is_final_line(event); }),
                      c.final)
                << c.phase << " " << c.status;
    }
}

TEST(JournalTest, OnlyTheFinalLineIsFlushedToDisk) {
    TempDir root;
    const std::string job = wick_core::uuid::new_v4();
    Journal journal = with_language(Language::English, [&] { return Journal::create(root.path(), job); });
    // The hook sees resolved paths from /proc, so the name is resolved here too. With a symbolic
    // link in the temporary path the count would otherwise stay 0.
    const std::string file = fs::canonical(journal.file()).string();
    auto syncs = [&] {
        std::lock_guard lock(synced_mutex);
        return std::count(synced.begin(), synced.end(), file);
    };
    with_language(Language::English, [&] {
        journal.status("started", "Backup started");
        journal.append(transfer("completed", 1));
        journal.status("warning", "Could not fully clean up temporary files");
        // Checked before the final status is logged. The completed transfer and the warning above
        // must not have caused a sync.
        EXPECT_EQ(syncs(), 0);
        journal.status("completed", "Archive verified and saved");
    });
    EXPECT_EQ(syncs(), 1);
    EXPECT_FALSE(journal.error());
}

TEST(JournalTest, AFailedWriteStaysStickyForTheRestOfTheJob) {
    // A small private disk fills quickly and leaves the real one alone. Where it cannot be mounted
    // the test is skipped, not failed.
    tarnwick_test::Tmpfs disk(256 * 1024);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const std::string job = wick_core::uuid::new_v4();
    Journal journal = Journal::create(disk.path(), job);
    EXPECT_FALSE(journal.status("started", "").second);

    // Fill the disk to the last byte.
    const fs::path filler = disk.path() / "filler";
    {
        // The inner scope closes the stream before the filler is removed. A deleted file that is
        // still open would keep its space, and the later write would fail again.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size())) {
        }
    }
    // The line is 8192 bytes plus its envelope because tmpfs hands out whole pages. A short line
    // could still fit in the page that the first entry already occupies, and nothing would fail.
    auto [failed, sticky] =
        with_language(Language::English, [&] { return journal.status("failed", std::string(8192, 'f')); });
    // The lost line still uses up its number, so the file later goes from 1 to 3. A gap in the
    // sequence marks an entry that was not saved.
    EXPECT_EQ(failed.sequence, 2u);
    ASSERT_TRUE(sticky);
    EXPECT_EQ(*sticky, "Could not save the log (No space left on device)");
    EXPECT_EQ(journal.error(), sticky);

    // Room again: the next line is written, and still reports the failure.
    fs::remove(filler);
    auto [after, still] = journal.status("warning", "after");
    EXPECT_EQ(after.sequence, 3u);
    EXPECT_EQ(still, sticky);
    // The line cut short by the full disk was taken back whole.
    const auto tail = wick_desktop::backup_log::tail(disk.path(), job);
    ASSERT_EQ(tail.entries.size(), 2u);
    EXPECT_EQ(tail.entries[0].sequence, 1u);
    EXPECT_EQ(tail.entries[1], after);
    // Counts the raw lines as well, since the tail skips damaged ones and would hide a leftover
    // fragment.
    EXPECT_EQ(lines_of(journal.file()).size(), 2u);
}

// Writes lines 1..count, each `width` bytes long with its line feed, except
// that the first is `first_extra` bytes longer.
void write_log(const fs::path& file, std::size_t count, std::size_t width, std::size_t first_extra = 0) {
    // Opening the file below truncates it, so a repeated call replaces the earlier log.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 1; i <= count; ++i) {
        Entry entry;
        entry.sequence = i;
        entry.time = 1700000000;
        entry.event.phase = "Job";
        entry.event.status = "progress";
        std::string line = wick_core::json::compact(entry.to_json());
        // The line feed takes one byte of the width. With width 4096 and one extra byte, the first
        // line has 4096 characters and takes 4097 bytes in the file.
        const std::size_t target = width - 1 + (i == 1 ? first_extra : 0);
        // The width must exceed the bare entry, or the unsigned subtraction wraps to a huge
        // length. The letter r needs no JSON escape, so each one adds exactly one byte.
        entry.event.reason = std::string(target - line.size(), 'r');
        line = wick_core::json::compact(entry.to_json());
        EXPECT_EQ(line.size(), target);
        out << line << '\n';
    }
}

std::vector<std::uint64_t> sequences(const wick_desktop::backup_log::Tail& tail) {
    std::vector<std::uint64_t> out;
    for (const auto& entry : tail.entries) out.push_back(entry.sequence);
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto i = first; i <= last; ++i) out.push_back(i);
    return out;
}

TEST(TailTest, KeepsTheLastEntriesOfTheLastHalfMebibyte) {
    TempDir root;
    const std::string job = wick_core::uuid::new_v4();
    const fs::path file = wick_desktop::backup_log::path(root.path(), job);

    // No log yet: its path and nothing else.
    auto none = wick_desktop::backup_log::tail(root.path(), job);
    EXPECT_EQ(none.path, file.string());
    EXPECT_TRUE(none.entries.empty());

    // 250 lines of 300 bytes make 75,000 bytes, far below the window. The cut therefore comes from
    // the entry limit, which leaves 200 entries, 51 to 250.
    write_log(file, 250, 300);
    EXPECT_EQ(sequences(wick_desktop::backup_log::tail(root.path(), job)), range(51, 250));

    // 128 lines of 4 KiB are exactly the window: the first line is whole.
    write_log(file, 128, 4096);
    ASSERT_EQ(fs::file_size(file), 524288u);
    EXPECT_EQ(sequences(wick_desktop::backup_log::tail(root.path(), job)), range(1, 128));
    // One byte more and the first line is cut by the window.
    write_log(file, 128, 4096, 1);
    EXPECT_EQ(sequences(wick_desktop::backup_log::tail(root.path(), job)), range(2, 128));

    // A window without any line feed holds no whole line.
    write_log(file, 1, 600 * 1024);
    EXPECT_TRUE(wick_desktop::backup_log::tail(root.path(), job).entries.empty());

    // Damaged, empty and partial lines are skipped.
    write_log(file, 3, 200);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        // The third line is valid JSON but has no event, and the last one breaks off without a
        // line feed. Neither 9 nor 10 may show up in the result.
        out << "not json\n\n{\"sequence\":9,\"time\":1}\n{\"sequence\":10,";
    }
    EXPECT_EQ(sequences(wick_desktop::backup_log::tail(root.path(), job)), range(1, 3));
}

// Until the copy is complete and flushed nothing of it has a name in the
// target's folder, so a program killed during an export leaves nothing.
TEST(ExportTest, NothingOfTheCopyIsNamedBeforeItIsComplete) {
    TempDir root;
    const std::string job = wick_core::uuid::new_v4();
    Journal journal = Journal::create(root.path(), job);
    journal.status("started", "go");
    const std::string original = tarnwick_test::read_file(journal.file());
    for (bool replacing : {false, true}) {
        TempDir out;
        const fs::path target = out.path() / "copy.jsonl";
        if (replacing) tarnwick_test::write_file(target, "an older copy");
        {
            // The lock ends with this block, before the export starts. The export's own sync takes
            // the same mutex, which is not recursive, so holding it longer would deadlock.
            std::lock_guard lock(synced_mutex);
            watched = out.path();
            seen_at_sync.clear();
        }
        wick_desktop::backup_log::export_log(root.path(), job, target);
        std::lock_guard lock(synced_mutex);
        // Stops the listing before the folder is deleted at the end of the round. A later sync
        // would otherwise try to iterate a folder that no longer exists.
        watched.clear();
        const std::vector<std::string> before = replacing ? std::vector<std::string>{"copy.jsonl"}
                                                          : std::vector<std::string>{};
        // The outer list has one element, so the export syncs exactly once. At that moment the
        // folder is empty, or holds just the older copy when one is being replaced.
        EXPECT_EQ(seen_at_sync, std::vector<std::vector<std::string>>{before}) << replacing;
        EXPECT_EQ(tarnwick_test::read_file(target), original);
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(out.path())) after.push_back(entry.path().filename());
        EXPECT_EQ(after, std::vector<std::string>{"copy.jsonl"});
    }
}

TEST(ExportTest, CopiesTheLogAndRefusesUnusableTargets) {
    TempDir root;
    TempDir elsewhere;
    const std::string job = wick_core::uuid::new_v4();
    Journal journal = Journal::create(root.path(), job);
    journal.status("started", "go");
    journal.status("completed", "done");
    const fs::path log = journal.file();
    const std::string original = tarnwick_test::read_file(log);

    // The link has another name in another folder, so comparing path text would miss that it leads
    // to the log.
    const fs::path link = elsewhere.path() / "link.jsonl";
    fs::create_symlink(log, link);
    struct Case {
        fs::path target;
        std::string message;
    };
    const Case refusals[] = {
        {"copy.jsonl", "Choose an absolute path for the log"},
        {log, "This is the original log"},
        {link, "This is the original log"},
        {"/", "Choose a folder for the log"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(error_in_english([&] { wick_desktop::backup_log::export_log(root.path(), job, c.target); }),
                  c.message)
            << c.target;
    // Opening the log as its own target could have emptied it, so the refusals must come before
    // any write.
    EXPECT_EQ(tarnwick_test::read_file(log), original);

    // An existing file is replaced; nothing temporary stays behind.
    const fs::path target = elsewhere.path() / "exported.jsonl";
    tarnwick_test::write_file(target, "older contents");
    wick_desktop::backup_log::export_log(root.path(), job, target);
    EXPECT_EQ(tarnwick_test::read_file(target), original);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The link is still there because exporting to it was refused. The extra parentheses keep the
    // macro from splitting the braces at the comma.
    EXPECT_EQ(names, (std::vector<std::string>{"exported.jsonl", "link.jsonl"}));

    // A job without a log has nothing to export.
    EXPECT_EQ(error_in_english([&] {
                  wick_desktop::backup_log::export_log(root.path(), wick_core::uuid::new_v4(), target);
              }),
              "No such file or directory");
}

}  // namespace
