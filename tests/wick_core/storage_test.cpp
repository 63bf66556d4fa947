// Test labels: concurrency
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"

using namespace wick_core;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr auto English = i18n::Language::English;
constexpr auto Russian = i18n::Language::Russian;

const char* const FULL_DISK_RU =
    "Диск заполнен или превышена дисковая квота. Освободите место и повторите задание; предыдущие архивы сохранены.";
const char* const FULL_DISK_EN =
    "The disk is full or its quota was exceeded. Free up space and run the job again. Earlier archives are still "
    "available.";

// Both numbers are whole MiB with the rounding already done by the caller: free space rounded
// down, the requirement rounded up with the reserve included. Asking for 10 MiB with 40 free is
// therefore (40, 42).
std::string insufficient_en(std::uint64_t available, std::uint64_t required) {
    return "Insufficient disk space. Available " + std::to_string(available) + " MiB, required at least " +
           std::to_string(required) + " MiB including a 32 MiB reserve. Free up space and run the job again.";
}

// Hands back a copy of the caught error so that its text, kind and cause can be examined one by
// one. If nothing is thrown it records a failure and still returns an Error, which lets the
// caller's next expectations run. Exceptions of other types pass through.
template <class F>
Error error_of(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error thrown";
    return Error("no error");
}

// The caller gets a bare descriptor: fill closes its own, the other tests hand theirs to a
// GuardedFile, which closes it. O_TRUNC empties an existing file, so a second handle on one path
// has to be opened before the first has written anything.
int open_for_writing(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    return fd;
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Small disks need the program's own mount namespace, made before any thread.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// A fresh 40 MiB tmpfs for each test. tmpfs keeps no reserve: available
// blocks × fragment size is exact.
class SmallDisk : public ::testing::Test {
protected:
    // The tests below expect exact MiB counts in messages, so they run only on a disk that starts
    // with precisely 40 MiB free. Where such a disk cannot be mounted, the test is skipped with
    // the reason.
    void SetUp() override {
        if (!disk_.refusal().empty()) GTEST_SKIP() << disk_.refusal();
        ASSERT_EQ(available(), 40 * MiB);
    }

    const fs::path& disk() const { return disk_.path(); }

    std::uint64_t available() const {
        struct statvfs stats {};
        ::statvfs(disk().c_str(), &stats);
        // f_bavail counts in units of f_frsize, not f_bsize. It is widened first so that the
        // product is computed in 64 bits.
        return std::uint64_t(stats.f_bavail) * stats.f_frsize;
    }

    // Fills a file with `bytes` bytes (or until the disk is full when 0),
    // without any free-space check.
    void fill(const fs::path& path, std::uint64_t bytes) {
        int fd = open_for_writing(path);
        std::string chunk(64 * 1024, 'f');
        std::uint64_t written = 0;
        while (bytes == 0 || written < bytes) {
            // The last piece is clipped so that a sized fill stops on the byte: half a MiB is
            // eight chunks of 64 KiB.
            std::size_t size = bytes == 0 ? chunk.size() : std::min<std::uint64_t>(chunk.size(), bytes - written);
            ssize_t rc = ::write(fd, chunk.data(), size);
            // With bytes at 0 this is the only way out of the loop: the disk is full once a write
            // fails. A short write is merely added to the count and the loop tries again.
            if (rc < 0) break;
            written += rc;
        }
        ::close(fd);
    }

private:
    tarnwick_test::Tmpfs disk_{40 * MiB};
};

TEST_F(SmallDisk, CheckKeepsTheReserveOnTopOfTheRequest) {
    struct Case {
        std::uint64_t bytes;
        std::string error;  // English; empty when the check passes
    };
    // With 40 MiB free and a 32 MiB reserve, 10 + 32 = 42 is refused while 8 + 32 = 40 just fits.
    // One byte more makes the requirement 40 MiB and a byte, which is reported as 41. A request of
    // 0 still needs the 32 MiB.
    const Case cases[] = {
        {10 * MiB, insufficient_en(40, 42)},
        {8 * MiB, ""},  // exactly 40 MiB required
        {8 * MiB + 1, insufficient_en(40, 41)},  // required rounds up
        {0, ""},
    };
    // Outside with_language the messages are in Russian, which the expectation after this block
    // relies on.
    i18n::with_language(English, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bytes);
            if (c.error.empty()) {
                EXPECT_NO_THROW(storage::check(disk(), c.bytes));
            } else {
                EXPECT_EQ(error_of([&] { storage::check(disk(), c.bytes); }).full(), c.error);
            }
        }
    });
    EXPECT_EQ(error_of([&] { storage::check(disk(), 10 * MiB); }).full(),
              "Недостаточно места на диске: доступно 40 МиБ, требуется не менее 42 МиБ (включая запас 32 МиБ). "
              "Освободите место и повторите задание.");

    // Available space rounds down.
    fill(disk() / "used", MiB / 2);
    i18n::with_language(English, [&] {
        EXPECT_EQ(error_of([&] { storage::check(disk(), 8 * MiB); }).full(), insufficient_en(39, 40));
    });
}

TEST_F(SmallDisk, GuardedWriteAsksForItsOwnSizePlusTheReserve) {
    fill(disk() / "used", 7 * MiB);
    ASSERT_EQ(available(), 33 * MiB);

    // 2 MiB + 32 MiB does not fit: refused as an I/O error, nothing written.
    fs::path refused = disk() / "refused";
    // Without a checker argument the file uses the real free-space check on the folder given as
    // the second argument.
    storage::GuardedFile big(open_for_writing(refused), disk());
    std::string two_mib(2 * MiB, 'x');
    Error error = i18n::with_language(English, [&] { return error_of([&] { big.write(two_mib); }); });
    // The text was fixed when the error was made: full() runs outside the language scope and still
    // gives English.
    EXPECT_EQ(error.full(), insufficient_en(33, 34));
    ASSERT_NE(error.find<IoError>(), nullptr);
    EXPECT_EQ(error.find<IoError>()->kind(), IoKind::other);
    EXPECT_EQ(fs::file_size(refused), 0u);

    // 1 MiB + 32 MiB fits exactly.
    storage::GuardedFile small(open_for_writing(disk() / "small"), disk());
    // The refused file is still open but holds no data, so the whole 33 MiB is there for this
    // check.
    small.write_all(std::string(MiB, 'y'));
    small.sync_all();
    EXPECT_EQ(fs::file_size(disk() / "small"), MiB);
}

TEST_F(SmallDisk, DiskFilledBehindTheWritersBackIsTheFixedFullDiskText) {
    storage::GuardedFile file(open_for_writing(disk() / "mine"), disk());
    // The first write is checked and opens a budget of 1 MiB. One byte plus the later 64 KiB stays
    // inside it, so that second write reaches the full disk without a check of its own.
    file.write_all("x");  // checked now; the next MiB is not checked again
    fill(disk() / "other", 0);
    // With less than 4 KiB free the 64 KiB write below cannot fit, wherever its first bytes land.
    ASSERT_LT(available(), 4096u);

    Error error = error_of([&] { file.write_all(std::string(64 * 1024, 'y')); });
    ASSERT_NE(error.find<IoError>(), nullptr);
    // The errno comes from the system's own write, which separates this case from a refused check,
    // whose kind is other.
    EXPECT_EQ(error.find<IoError>()->os_error(), ENOSPC);
    // Puts a message on top of the cause, so explain has to look below the outermost error to find
    // ENOSPC. Its fixed text takes the language of the moment explain is called.
    error.context("Could not write the archive");
    EXPECT_EQ(i18n::with_language(Russian, [&] { return storage::explain(error); }), FULL_DISK_RU);
    EXPECT_EQ(i18n::with_language(English, [&] { return storage::explain(error); }), FULL_DISK_EN);

    // A check that sees the full disk is an ordinary error, shown as its chain.
    Error refused = i18n::with_language(English, [&] {
        return error_of([&] { storage::write(disk() / "result.json", "{}"); });
    });
    // Two bytes plus 32 MiB round up to 33, and the few bytes left round down to 0. No ENOSPC is
    // in this chain, so explain does not replace it with the full-disk text.
    EXPECT_EQ(i18n::with_language(English, [&] { return storage::explain(refused); }), insufficient_en(0, 33));
    EXPECT_FALSE(fs::exists(disk() / "result.json"));
}

// --- Check cadence and the writer itself ---------------------------------------

struct CheckLog {
    std::vector<std::pair<std::size_t, std::uint64_t>> checks;  // (writes done before, bytes asked)
    std::size_t writes = 0;
    bool fail = false;

    // The returned function holds a pointer to this object, so the log must stay in place for as
    // long as the file may still write.
    storage::GuardedFile::Checker checker() {
        return [this](const fs::path&, std::uint64_t bytes) {
            // Logged before the possible throw, so a refused check counts as well.
            checks.emplace_back(writes, bytes);
            if (fail) throw Error("no room");
        };
    }
};

// The members depend on their order: the path needs the folder, and the file needs the path and
// the log. Destruction runs backwards, so the file is closed before its log and its folder go.
class Writer : public ::testing::Test {
protected:
    tarnwick_test::TempDir dir_{"tarnwick-storage-"};
    fs::path path_ = dir_.path() / "out.bin";
    CheckLog log_;
    storage::GuardedFile file_{open_for_writing(path_), dir_.path(), log_.checker()};

    void write(std::size_t size) {
        file_.write_all(std::string(size, 'a'));
        // Raised only after the write has returned. The first number of a logged pair is thus the
        // index of the write that caused the check, counted from 0.
        ++log_.writes;
    }
};

TEST_F(Writer, ChecksOncePerMebibyteOfSmallWrites) {
    // Sixty-four writes of 16 KiB use up exactly 1 MiB, so the write with index 64 is the next to
    // ask. It asks for its own 16 KiB, not for a whole MiB.
    for (int i = 0; i < 65; ++i) write(16 * 1024);
    using Checks = decltype(log_.checks);
    EXPECT_EQ(log_.checks, (Checks{{0, 16 * 1024}, {64, 16 * 1024}}));
    EXPECT_EQ(fs::file_size(path_), 65u * 16 * 1024);
}

TEST_F(Writer, FirstWriteAndEveryLargeWriteAreChecked) {
    write(1);
    write(2 * MiB);
    write(2 * MiB);
    write(100);  // budget used up by the large write
    using Checks = decltype(log_.checks);
    EXPECT_EQ(log_.checks, (Checks{{0, 1}, {1, 2 * MiB}, {2, 2 * MiB}, {3, 100}}));
}

TEST_F(Writer, FailedCheckWritesNothingAndChecksAgainNextTime) {
    log_.fail = true;
    Error error = error_of([&] { file_.write("abc"); });
    EXPECT_EQ(error.full(), "no room");
    // The checker threw a plain Error. The writer passes it on as an I/O error of kind other
    // without changing its text.
    ASSERT_NE(error.find<IoError>(), nullptr);
    EXPECT_EQ(error.find<IoError>()->kind(), IoKind::other);
    EXPECT_EQ(fs::file_size(path_), 0u);

    log_.fail = false;
    EXPECT_EQ(file_.write("abc"), 3u);
    // A refused check grants no budget. Otherwise this small write would have gone out unchecked
    // and the log would hold one entry.
    EXPECT_EQ(log_.checks.size(), 2u);
}

TEST_F(Writer, VectoredWritesGoOutInOrder) {
    std::string a = "ab", b = "", c = "cde", d = "f";
    // Empty buffers stand at the front and in the middle because a count of 0 from the first one
    // would look like a write that makes no progress.
    iovec buffers[] = {{b.data(), 0}, {a.data(), a.size()}, {c.data(), c.size()}, {b.data(), 0}, {d.data(), 1}};
    EXPECT_EQ(file_.write_vectored(buffers), 2u);  // only the first non-empty buffer
    // Sends the whole list again after the first "ab", so the file reads "ab" followed by "ab",
    // "cde" and "f".
    file_.write_all_vectored(buffers);
    file_.flush();
    file_.sync_all();
    EXPECT_EQ(tarnwick_test::read_file(path_), "ababcdef");
}

// Two handles on one file write their parts in turn: one goes past what
// the other put in its place.
TEST_F(Writer, PassesOverWhatAnotherHandleWroteInPlace) {
    storage::GuardedFile other(open_for_writing(path_), dir_.path(), log_.checker());
    // Starting at offset 2 leaves a gap of two bytes, which file_ fills from the front.
    other.seek(2);
    other.write_all("cd");
    file_.write_all("ab");
    // Moves file_ from offset 2 to 4. Without it the "e" would overwrite the "c" of the other
    // handle.
    file_.pass(2);
    file_.write_all("e");
    EXPECT_EQ(tarnwick_test::read_file(path_), "abcde");
}

// --- Flushing behind the writer ----------------------------------------------------

// Threads of this process that carry the flusher's name.
int flushers() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (tarnwick_test::read_file(task.path() / "comm") == "tarnwick-behind\n") ++count;
    return count;
}

TEST(FlushBehind, MovedFileKeepsEveryByteAndItsFlusherEndsWithIt) {
    tarnwick_test::TempDir dir("tarnwick-storage-");
    const fs::path path = dir.path() / "out.bin";
    std::string expected;
    // Each call also extends the expected contents, so every chunk must be written once and in
    // call order. The odd size keeps writes off MiB boundaries, and the changing letter exposes
    // lost or swapped chunks.
    auto chunk = [&](int i) {
        std::string bytes(3 * MiB + 17, static_cast<char>('a' + i % 26));
        expected += bytes;
        return bytes;
    };
    {
        storage::GuardedFile first(open_for_writing(path), dir.path());
        first.flush_behind();
        for (int i = 0; i < 7; ++i) first.write_all(chunk(i));  // past one step
        // The flusher shows up some time after the writes, so this polls for up to 500 × 10 ms,
        // five seconds, before the count is judged.
        for (int wait = 0; wait < 500 && flushers() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(flushers(), 1);
        // Flushing is in progress at this point, so the move has to carry the running flusher and
        // the descriptor along together.
        storage::GuardedFile second(std::move(first));
        for (int i = 7; i < 13; ++i) second.write_all(chunk(i));
        storage::GuardedFile third(open_for_writing(dir.path() / "other.bin"), dir.path());
        // The target already has a file of its own open. Assignment must let go of that one and
        // continue where second stopped.
        third = std::move(second);
        third.sync_all();
        // sync_all has ended the flusher by the time it returns. Later writes may start a new one.
        EXPECT_EQ(flushers(), 0);
        for (int i = 13; i < 20; ++i) third.write_all(chunk(i));  // flushes behind again
    }  // closed without a final flush: the flusher ends before the descriptor goes
    EXPECT_EQ(flushers(), 0);
    // Makes sure that the 20 chunks, a little over 60 MiB, really crossed several flush steps.
    ASSERT_GT(expected.size(), 3 * storage::FLUSH_BEHIND_STEP);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 60 MiB strings.
    EXPECT_TRUE(tarnwick_test::read_file(path) == expected);
}

// A pipe cannot be flushed to a device: every flush of it fails, the ones
// behind the writer included, and none of those failures may go unseen.
TEST(FlushBehind, AFailedFlushBehindFailsTheNextWriteAndTheFinalFlush) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Keeps the pipe empty, since a write to a full pipe would block and the test would hang. read
    // returns 0 once the write end is closed, and the thread then ends.
    std::thread drain([reader = ends[0]] {
        char buffer[65536];
        while (::read(reader, buffer, sizeof buffer) > 0) {
        }
        ::close(reader);
    });
    tarnwick_test::TempDir dir("tarnwick-storage-");
    std::optional<Error> failure;
    {
        // The checker accepts everything, so an error can only come from writing or flushing.
        storage::GuardedFile file(ends[1], dir.path(), [](const fs::path&, std::uint64_t) {});
        file.flush_behind();
        const std::string block(MiB, 'p');
        // The failure happens on another thread and reaches a write at some later moment. The loop
        // writes until it does, with 20 seconds as the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        try {
            while (std::chrono::steady_clock::now() < deadline) file.write_all(block);
        } catch (const Error& error) {
            failure = error;
        }
        // An earlier write has already reported the failure, yet the final flush must fail too and
        // not pass for success.
        Error final = error_of([&] { file.sync_all(); });
        ASSERT_NE(final.find<IoError>(), nullptr);
        EXPECT_EQ(final.find<IoError>()->os_error(), EINVAL);
    }  // the write end closes here, which ends the drain
    // Joining has to wait until the block above has closed the write end, or the drain would still
    // be blocked in read.
    drain.join();
    ASSERT_TRUE(failure.has_value()) << "no write failed after the flush behind failed";
    ASSERT_NE(failure->find<IoError>(), nullptr);
    EXPECT_EQ(failure->find<IoError>()->os_error(), EINVAL);
}

// --- Small files ------------------------------------------------------------------

TEST(WriteFile, CreatesReplacesOrRefusesToReplace) {
    tarnwick_test::TempDir dir("tarnwick-storage-");
    fs::path path = dir.path() / "result.json";

    // The mask shows that the file gets ordinary permissions: 0666 under 027 leaves 0640. It
    // applies to the whole process, so it is put back right after the call.
    mode_t old_mask = ::umask(027);
    storage::write_file(path, "first, longer contents", true);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(path), 0640);

    // The last argument asks for a new file only: the same call that created the file now fails
    // and leaves the contents alone.
    Error exists = error_of([&] { storage::write_file(path, "second", true); });
    ASSERT_NE(exists.find<IoError>(), nullptr);
    EXPECT_EQ(exists.find<IoError>()->kind(), IoKind::already_exists);
    EXPECT_EQ(tarnwick_test::read_file(path), "first, longer contents");

    // The new text is shorter than the old one, so a plain overwrite would leave the old tail
    // behind it.
    storage::write(path, "second");
    EXPECT_EQ(tarnwick_test::read_file(path), "second");

    for (const char* bare : {"result.json", "/", ""})
        EXPECT_EQ(error_of([&] { storage::write(bare, "x"); }).full(), "Missing destination parent") << bare;
}

TEST(Check, QueryAndRangeFailures) {
    tarnwick_test::TempDir dir("tarnwick-storage-");
    i18n::with_language(English, [&] {
        Error missing = error_of([&] { storage::check(dir.path() / "absent", 1); });
        EXPECT_EQ(missing.full(), "Could not check free disk space: No such file or directory");
        EXPECT_EQ(missing.find<IoError>()->kind(), IoKind::not_found);

        // The reserve is added to the request, so max - RESERVE + 1 would reach 2^64 and is
        // refused as out of range. One byte less gives 2^64 - 1, which rounds up to 2^44 =
        // 17592186044416 MiB. That rounding must not overflow either.
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        EXPECT_EQ(error_of([&] { storage::check(dir.path(), max - storage::RESERVE + 1); }).full(),
                  "The estimated size exceeds the supported range");
        // The largest request that still fits in 64 bits is an ordinary shortage.
        EXPECT_NE(error_of([&] { storage::check(dir.path(), max - storage::RESERVE); }).full().find(
                      "required at least 17592186044416 MiB"),
                  std::string::npos);
    });
    EXPECT_EQ(error_of([&] { storage::check(dir.path(), std::numeric_limits<std::uint64_t>::max()); }).full(),
              "Переполнение оценки размера");
}

// --- Folders ------------------------------------------------------------------------

TEST(PrivateDir, CreatesOwnerOnlyFoldersAndRefusesLinks) {
    tarnwick_test::TempDir dir("tarnwick-storage-");
    fs::path nested = dir.path() / "a" / "b" / "work";
    // Missing parents are created on the way.
    storage::private_dir(nested);
    EXPECT_EQ(mode_of(nested), 0700);

    fs::path open_folder = dir.path() / "open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    // An existing folder is accepted, but its mode is tightened from 0755 to 0700. The chmod above
    // sets the starting mode whatever the umask is.
    storage::private_dir(open_folder);
    EXPECT_EQ(mode_of(open_folder), 0700);

    fs::path link = dir.path() / "link";
    fs::create_directory_symlink(open_folder, link);
    ::chmod(open_folder.c_str(), 0755);
    EXPECT_EQ(error_of([&] { storage::private_dir(link); }).full(), "Рабочая папка не должна быть символьной ссылкой");
    i18n::with_language(English, [&] {
        EXPECT_EQ(error_of([&] { storage::private_dir(link); }).full(),
                  "Choose a working folder that is not a symbolic link");
    });
    EXPECT_EQ(mode_of(open_folder), 0755);  // the link's target is left alone
}

TEST(TempDir, LivesInTheWorkspaceOrTheSystemFolderAndIsRemovedWithItsTree) {
    // Accepts the prefix followed by exactly six letters or digits. The cast is needed because
    // isalnum is undefined for negative char values.
    auto random_name = [](const fs::path& path) {
        std::string name = path.filename().string();
        const std::string prefix = "tarnwick-http-";
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
        for (char c : name.substr(prefix.size()))
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        return true;
    };
    fs::path system_parent = fs::temp_directory_path();
    tarnwick_test::TempDir job("tarnwick-storage-job-");
    tarnwick_test::TempDir inner_job("tarnwick-storage-job-");

    // Kept outside the block so that the paths can still be tested after the TempDir objects are
    // gone.
    fs::path outside, inside;
    {
        storage::TempDir unset = storage::temp_dir("tarnwick-http-");
        outside = unset.path();
        EXPECT_EQ(outside.parent_path(), system_parent);
        EXPECT_TRUE(random_name(outside)) << outside;
        EXPECT_EQ(mode_of(outside), 0700);

        // The workspace holds while the guard lives. The nested guard replaces it and restores it
        // on leaving, which is why the folder made after the inner block lands in job again.
        auto guard = storage::workspace(job.path());
        {
            auto nested = storage::workspace(inner_job.path());
            // This TempDir is a temporary and is removed at the end of the statement, so inner_job
            // is empty when checked below.
            EXPECT_EQ(storage::temp_dir("x-").path().parent_path(), inner_job.path());
        }
        storage::TempDir in_job = storage::temp_dir("tarnwick-http-");
        inside = in_job.path();
        EXPECT_EQ(inside.parent_path(), job.path());
        EXPECT_NE(inside.filename(), outside.filename());
        // The workspace belongs to one thread: a new thread does not inherit it.
        std::thread([] { EXPECT_FALSE(storage::WORKSPACE.has_value()); }).join();

        fs::create_directories(inside / "deep" / "er");
        tarnwick_test::write_file(inside / "deep" / "er" / "page.html", "x");
        // Points back at the job folder. Removal that followed it would delete job as well.
        fs::create_directory_symlink(job.path(), inside / "deep" / "up");

        // The moved-from object has an empty path, so only the new owner removes the folder.
        storage::TempDir moved = std::move(in_job);
        EXPECT_TRUE(in_job.path().empty());
        EXPECT_TRUE(fs::exists(inside));
    }
    EXPECT_FALSE(storage::WORKSPACE.has_value());
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(job.path()));  // a link inside is removed, not followed
    EXPECT_TRUE(fs::is_empty(inner_job.path()));

    // Setting the workspace does not need the folder to exist. The error appears when temp_dir
    // tries to create something in it, and the missing folder is not made.
    auto guard = storage::workspace(job.path() / "absent");
    Error missing = error_of([] { storage::temp_dir("x-"); });
    ASSERT_NE(missing.find<IoError>(), nullptr);
    EXPECT_EQ(missing.find<IoError>()->kind(), IoKind::not_found);
}

TEST(SyncTree, FlushesRealFoldersWithoutFollowingLinks) {
    tarnwick_test::TempDir dir("tarnwick-storage-");
    fs::create_directories(dir.path() / "a" / "b" / "c");
    tarnwick_test::write_file(dir.path() / "a" / "file", "x");
    // Followed, this link would make the walk endless.
    fs::create_directory_symlink(dir.path(), dir.path() / "a" / "b" / "loop");
    EXPECT_NO_THROW(storage::sync_tree(dir.path()));
    EXPECT_NO_THROW(storage::sync_dir(dir.path() / "a"));

    // The unary plus turns each lambda into a plain function pointer. Both then have one type,
    // which the braced list needs.
    for (auto call : {+[](const fs::path& p) { storage::sync_tree(p); }, +[](const fs::path& p) { storage::sync_dir(p); }}) {
        Error missing = error_of([&] { call(dir.path() / "absent"); });
        ASSERT_NE(missing.find<IoError>(), nullptr);
        EXPECT_EQ(missing.find<IoError>()->kind(), IoKind::not_found);
    }
}

// --- User text ------------------------------------------------------------------------

TEST(Explain, FullDiskOrQuotaAnywhereInTheChainElseTheChain) {
    struct Case {
        const char* name;
        Error error;
        std::string english;
    };
    // The EACCES error is built under English because its text is fixed at creation. The full-disk
    // rows need no such care, since explain chooses their wording when called.
    const Case cases[] = {
        {"no space, innermost", os_error(ENOSPC, "Could not write page.html").context("Capture failed"), FULL_DISK_EN},
        {"quota", os_error(EDQUOT), FULL_DISK_EN},
        {"wrapped as other", io_error(IoKind::other, os_error(ENOSPC)).context("outer"), FULL_DISK_EN},
        {"other system error",
         i18n::with_language(English, [] { return os_error(EACCES, "Could not open a.txt").context("Backup failed"); }),
         "Backup failed: Could not open a.txt: Permission denied"},
        {"plain chain", Error("c").context("b").context("a"), "a: b: c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(i18n::with_language(English, [&] { return storage::explain(c.error); }), c.english) << c.name;
        // Only the fixed full-disk text changes with the language, so the Russian pass is limited
        // to those rows.
        if (c.english == FULL_DISK_EN) {
            EXPECT_EQ(i18n::with_language(Russian, [&] { return storage::explain(c.error); }), FULL_DISK_RU) << c.name;
        }
    }
}

}  // namespace
