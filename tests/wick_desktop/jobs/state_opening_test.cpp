// Opening a data folder whose own disk cannot take the catalog: a small
// tmpfs filled to the last byte and one remounted read-only, each in the
// test program's own mount namespace. The window shows what `open_app_state`
// throws; it must name the folder, the disk's trouble and what is needed,
// in one language, with the system's words kept for the log.
#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/memory_store.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
using wick_core::i18n::Language;

const auto* const OPENING_MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// A data folder deep inside `disk`, as a user's long path is.
fs::path data_folder(const fs::path& disk) {
    fs::path root = disk;
    for (int i = 0; i < 4; ++i) root /= "a folder with a rather long name, level " + std::to_string(i);
    return root / "Пелко";
}

// Writes into `disk` until it has no byte left.
void fill(const fs::path& disk) {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), block.size())) {
    }
    filler.clear();
    for (int i = 0; i < 4096 && filler.put('x'); ++i) {
    }
}

std::string opening_error(const fs::path& data, Language language, std::string* logged = nullptr) {
    return wick_core::i18n::with_language(language, [&] {
        try {
            wick_desktop::open_app_state(data, std::make_shared<tarnwick_test::MemoryStore>());
        } catch (const wick_core::Error& error) {
            if (logged) *logged = error.logged();
            return error.full();
        }
        return std::string("opened");
    });
}

TEST(DataFolderDisk, AFullDiskNamesTheFolderAndTheSpaceNeeded) {
    tarnwick_test::Tmpfs disk(4u << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const fs::path data = data_folder(disk.path());
    { auto state = wick_desktop::open_app_state(data, std::make_shared<tarnwick_test::MemoryStore>()); }
    fill(disk.path());

    std::string logged;
    EXPECT_EQ(opening_error(data, Language::English, &logged),
              "The disk holding the data folder " + data.string() +
                  " is full: Пелко needs at least 32 MiB of free space there to open its catalog, and 0 MiB are free. "
                  "Free up space on that disk or start Пелко with another data folder (--data-dir).");
    // SQLite's words stay for the log.
    EXPECT_NE(logged.find("disk"), std::string::npos) << logged;
    EXPECT_EQ(opening_error(data, Language::Russian),
              "Диск с папкой данных " + data.string() +
                  " заполнен: приложению нужно не менее 32 МиБ свободного места, чтобы открыть каталог, а свободно 0 "
                  "МиБ. Освободите место на этом диске или запустите приложение с другой папкой данных (--data-dir).");

    // Space freed: the same folder opens with what it held.
    fs::remove(disk.path() / "filler");
    EXPECT_EQ(opening_error(data, Language::English), "opened");
}

TEST(DataFolderDisk, AReadOnlyDiskNamesTheFolderAndWhatToDo) {
    tarnwick_test::Tmpfs disk(4u << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const fs::path data = data_folder(disk.path());
    { auto state = wick_desktop::open_app_state(data, std::make_shared<tarnwick_test::MemoryStore>()); }
    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;

    std::string logged;
    EXPECT_EQ(opening_error(data, Language::English, &logged),
              "The data folder " + data.string() +
                  " is on a read-only disk, and Пелко must write its catalog there. Mount the disk writable again or "
                  "start Пелко with another data folder (--data-dir).");
    EXPECT_NE(logged.find("os error 30"), std::string::npos) << logged;
    EXPECT_EQ(opening_error(data, Language::Russian),
              "Папка данных " + data.string() +
                  " находится на диске, доступном только для чтения, а приложению нужно записывать в неё каталог. "
                  "Подключите диск с правом записи или запустите приложение с другой папкой данных (--data-dir).");
}

}  // namespace
