#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/source/item.hpp"

using namespace wick_core;
using namespace wick_core::source;
using namespace std::chrono_literals;
using tarnwick_test::error_in_both;
using tarnwick_test::error_of;

namespace {

using Pair = std::pair<std::string, std::string>;
const Pair ITEM_OK{"no error", "no error"};
const Pair TOO_LARGE{"Слишком длинная запись удалённого каталога", "Remote directory entry is too large"};
const Pair SIZE_LIMIT{"Превышен лимит размера удалённого каталога",
                      "Remote directory listing exceeded its size limit"};
const Pair TIMED_OUT{"Истекло время чтения списка папки", "Remote directory listing timed out"};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(ListingBudget, ChargesEntriesAndBytesAndRefusesWithoutCharging) {
    ListingBudget budget;
    EXPECT_EQ(budget.entries, 100000u);
    EXPECT_EQ(budget.bytes, 33554432u);

    budget.consume(16384);
    EXPECT_EQ(budget.entries, 99999u);
    EXPECT_EQ(budget.bytes, 33554432u - 16384);
    const ListingBudget before = budget;
    EXPECT_EQ(error_in_both([&] { budget.consume(16385); }), TOO_LARGE);
    EXPECT_EQ(budget.entries, before.entries);
    EXPECT_EQ(budget.bytes, before.bytes);

    // A path prefix charges bytes only and has no per-entry maximum.
    budget.consume_path_prefix(20000);
    EXPECT_EQ(budget.entries, 99999u);
    EXPECT_EQ(budget.bytes, before.bytes - 20000);

    // The last byte may be used up; then an empty name still passes while
    // entries remain, a one-byte name does not.
    budget.bytes = 10;
    budget.consume(10);
    EXPECT_EQ(budget.bytes, 0u);
    // (error_in_both runs its call twice; only refused charges go through it.)
    budget.consume(0);
    EXPECT_EQ(error_in_both([&] { budget.consume(1); }), SIZE_LIMIT);
    EXPECT_EQ(error_in_both([&] { budget.consume_path_prefix(1); }), SIZE_LIMIT);
    budget.consume_path_prefix(0);
    EXPECT_EQ(budget.bytes, 0u);
    // The size of a name is tested before what is left.
    EXPECT_EQ(error_in_both([&] { budget.consume(16385); }), TOO_LARGE);
}

TEST(ListingBudget, EntryCountRunsOutAfterOneHundredThousand) {
    ListingBudget budget;
    for (int i = 0; i < 100000; ++i) budget.consume(i % 7);
    EXPECT_EQ(budget.entries, 0u);
    EXPECT_EQ(error_in_both([&] { budget.consume(0); }), SIZE_LIMIT);
    // Copies are independent: a step works on a copy that is dropped on failure.
    ListingBudget fresh;
    ListingBudget attempt = fresh;
    attempt.consume(5);
    EXPECT_EQ(fresh.entries, 100000u);
}

TEST(ListingBudget, RemainingTakesTheEarlierDeadlineAndHonoursStops) {
    const ListingBudget budget;  // 600 s
    const auto now = ListingBudget::Clock::now();
    EXPECT_GT(budget.deadline, now + 590s);
    EXPECT_LE(budget.deadline, now + 601s);

    // A later per-step deadline gives the budget's own time left.
    const auto left = budget.remaining(now + 3600s);
    EXPECT_GT(left, 590s);
    EXPECT_LE(left, 600s);
    // An earlier one gives its own.
    EXPECT_LE(budget.remaining(now + 30s), 30s);

    EXPECT_EQ(error_in_both([&] { budget.remaining(now - 1s); }), TIMED_OUT);
    const ListingBudget spent(0s);
    try {
        spent.remaining(now + 30s);
        FAIL() << "no error";
    } catch (const Error& error) {
        ASSERT_NE(io_cause(error), nullptr);
        EXPECT_EQ(io_cause(error)->kind(), IoKind::timed_out);
        EXPECT_TRUE(retry::is_transient(error));
    }

    cancel::Cancellation handle;
    auto scope = handle.enter();
    EXPECT_GT(budget.remaining(now + 30s), 0s);
    handle.request();
    try {
        budget.remaining(now + 30s);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_TRUE(cancel::is_cancelled(error));
        EXPECT_FALSE(retry::is_transient(error));
    }
}

namespace {

// A folder of a generated tree: its entries' names and its subfolders.
struct Folder {
    std::vector<std::string> names;  // files and folders alike, in listing order
    std::vector<std::pair<std::string, Folder>> folders;
};

// Three levels, names of one to three bytes per character, so that bytes and
// characters differ.
Folder generated_tree(std::mt19937& random, int depth) {
    const std::string pieces[] = {"a", "Zz", "я", "файл", "€", "𝄞", "-", "."};
    Folder folder;
    const int count = 2 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        for (int k = 1 + static_cast<int>(random() % 4); k > 0; --k) name += pieces[random() % std::size(pieces)];
        folder.names.push_back(name);
        if (depth > 0 && random() % 2 == 0) folder.folders.emplace_back(name, generated_tree(random, depth - 1));
    }
    return folder;
}

// Charges a tree the way the remote walks do: each folder read is one step on
// a copy of the budget that replaces the walk's budget only when the whole
// step succeeded; every entry costs its name and the bytes its relative path
// adds in front of it. `steps` gets the entries and bytes of each step.
using Cost = std::pair<std::uint64_t, std::uint64_t>;
void charge(ListingBudget& budget, const Folder& folder, std::vector<Cost>& steps, const std::string& relative = {}) {
    ListingBudget step = budget;
    step.remaining(ListingBudget::Clock::now() + 30s);
    Cost cost{0, 0};
    for (const std::string& name : folder.names) {
        const std::uint64_t prefix = relative.empty() ? 0 : relative.size() + 1;
        step.consume(name.size());
        step.consume_path_prefix(prefix);
        cost.first += 1;
        cost.second += prefix + name.size();
    }
    budget = step;
    steps.push_back(cost);
    for (const auto& [name, inner] : folder.folders)
        charge(budget, inner, steps, relative.empty() ? name : relative + "/" + name);
}

}  // namespace

TEST(ListingBudget, AGeneratedTreeFitsExactlyAndOneLessRefusesWithoutCharging) {
    std::mt19937 random(11);
    const Folder tree = generated_tree(random, 3);
    ListingBudget measure;
    std::vector<Cost> steps;
    charge(measure, tree, steps);
    Cost total{0, 0}, before_last{0, 0};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        total.first += steps[i].first;
        total.second += steps[i].second;
        if (i + 1 < steps.size()) before_last = total;
    }
    ASSERT_GT(steps.size(), 3u);
    // Every entry costs the whole length of its relative path.
    EXPECT_EQ(measure.entries, ListingBudget::MAX_ENTRIES - total.first);
    EXPECT_EQ(measure.bytes, ListingBudget::MAX_BYTES - total.second);

    std::vector<Cost> ignored;
    ListingBudget exact;
    exact.entries = total.first;
    exact.bytes = total.second;
    charge(exact, tree, ignored);
    EXPECT_EQ(exact.entries, 0u);
    EXPECT_EQ(exact.bytes, 0u);

    // One entry or one byte short: the last folder step fails, and the walk's
    // budget keeps exactly what the earlier steps left (a retry starts there).
    for (const Cost& tight : {Cost{total.first - 1, total.second}, Cost{total.first, total.second - 1}}) {
        ListingBudget walked;
        EXPECT_EQ(error_in_both([&] {
                      walked.entries = tight.first;
                      walked.bytes = tight.second;
                      charge(walked, tree, ignored);
                  }),
                  SIZE_LIMIT);
        EXPECT_EQ(walked.entries, tight.first - before_last.first);
        EXPECT_EQ(walked.bytes, tight.second - before_last.second);
    }

    // Out of time: the first folder step fails before anything is charged.
    ListingBudget late;
    late.deadline = ListingBudget::Clock::now() - 1s;
    EXPECT_EQ(error_in_both([&] { charge(late, tree, ignored); }), TIMED_OUT);
    EXPECT_EQ(late.entries, ListingBudget::MAX_ENTRIES);
    EXPECT_EQ(late.bytes, ListingBudget::MAX_BYTES);
}

TEST(ArchivePath, RulesInTheirOrder) {
    const std::string unsafe = "Unsafe archive path: ";
    const std::string portable = "Filename is not portable: ";
    struct Case {
        std::string path;
        std::string error;  // empty = accepted; otherwise the message prefix
        std::string shown = "";  // the path as the message quotes it, when not as it is
    };
    const Case cases[] = {
        {"a", ""},
        {"site/index.html", ""},
        {"a/.../b", ""},
        {"a b/c d.txt", ""},
        {".hidden/.profile", ""},
        {"Документы/хлеб.txt", ""},   // "х" is D1 85: 0x85 alone would be a C1 control
        {"папка/Ѕ-Ѐ-ࠀ-𝄞.bin", ""},  // two-, three- and four-byte sequences
        {"x\u00a0y", ""},              // U+00A0, the first code point after the C1 block
        {std::string(5000, 'n'), ""},   // no length rule here
        {"", unsafe},
        {"/etc/passwd", unsafe},
        {"a//b", unsafe},
        {"a/", unsafe},
        {".", unsafe},
        {"..", unsafe},
        {"a/./b", unsafe},
        {"a/../../b", unsafe},
        {"../x", unsafe},
        {"a/..", unsafe},
        {"a:b", portable},
        {"C:/x", portable},
        {"a\\b", portable},
        {"a\tb", portable, "a\\tb"},
        {"a\nb", portable, "a\\nb"},
        {std::string("a\0b", 3), portable, "a\\u0000b"},
        {"a\x7f" "b", portable, "a\\u007fb"},
        {"a\u0085b", portable, "a\\u0085b"},  // C2 85, NEXT LINE
        {"a\u0080b", portable, "a\\u0080b"},
        {"a\u009fb", portable, "a\\u009fb"},
        {"a//b:c", unsafe},  // components are tested first
        {"a/\x1f/:", portable, "a/\\u001f/:"},
        {"a\r/../b", unsafe, "a\\r/../b"},
    };
    for (const auto& c : cases) {
        const auto got = error_in_both([&] { validate_archive_path(c.path); });
        if (c.error.empty()) {
            EXPECT_EQ(got, ITEM_OK) << c.path;
        } else {
            // English only, the same in either language, with the whole path
            // and its control characters escaped.
            EXPECT_EQ(got.first, c.error + (c.shown.empty() ? c.path : c.shown)) << c.path;
            EXPECT_EQ(got.second, got.first);
        }
    }
}

TEST(ArchivePath, RelativeFormsCheckUtf8AndPortability) {
    const std::string not_utf8 = "Non-UTF-8 filenames are unsupported in MVP";
    const std::string portable = "Filename is not portable: ";
    struct Case {
        std::string path;
        std::string archive;   // error of archive_relative ("" = accepted)
        std::string portable;  // error of portable_relative
    };
    const Case cases[] = {
        {"a/b.txt", "", ""},
        {"...", "", portable + "..."},
        {"dir/file.", "", portable + "dir/file."},
        {"folder /file", "", portable + "folder /file"},
        {"a./b", "", portable + "a./b"},
        {"a/b ", "", portable + "a/b "},
        {".a/.b.c", "", ""},
        {"Фото/лето .jpg", "", ""},
        {"a/..", "Unsafe archive path: a/..", "Unsafe archive path: a/.."},
        {bytes({'a', 0xff, 'b'}), not_utf8, not_utf8},
        {bytes({0x85}), not_utf8, not_utf8},                    // a lone continuation byte
        {bytes({0xd1}), not_utf8, not_utf8},                    // truncated "х"
        {bytes({0xc0, 0xaf}), not_utf8, not_utf8},              // overlong "/"
        {bytes({0xe0, 0x80, 0xae}), not_utf8, not_utf8},        // overlong "."
        {bytes({0xed, 0xa0, 0x80}), not_utf8, not_utf8},        // a surrogate
        {bytes({0xf4, 0x90, 0x80, 0x80}), not_utf8, not_utf8},  // above U+10FFFF
        {bytes({0xc2, 0x85}), portable + "\\u0085", portable + "\\u0085"},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(c.path.data()), c.path.size());
        const auto expect = [&](const std::string& got, const std::string& error, const char* what) {
            EXPECT_EQ(got, error.empty() ? "no error" : error) << what << " " << c.path;
        };
        expect(error_of([&] { EXPECT_EQ(archive_relative(raw), c.path); }), c.archive, "archive_relative");
        expect(error_of([&] { EXPECT_EQ(portable_relative(raw), c.path); }), c.portable, "portable_relative");
        // The text overloads agree with the byte ones, and so does the plain rule.
        expect(error_of([&] { archive_relative(std::string_view(c.path)); }), c.archive, "archive_relative text");
        expect(error_of([&] { portable_relative(std::string_view(c.path)); }), c.portable, "portable_relative text");
        expect(error_of([&] { validate_archive_path(c.path); }), c.archive, "validate_archive_path");
    }
}

TEST(ListingOrder, ComponentByComponentEachByItsBytes) {
    // "a/z" before the one-component "a b" (a plain comparison puts it last).
    EXPECT_TRUE(path_less("a/z", "a b"));
    EXPECT_FALSE(path_less("a b", "a/z"));
    EXPECT_LT(std::string("a b"), std::string("a/z"));
    EXPECT_TRUE(path_less("a", "a/b"));
    EXPECT_TRUE(path_less("a/b", "ab"));
    EXPECT_TRUE(path_less("Z", "a"));             // bytes, not letters
    EXPECT_TRUE(path_less("z/x", "я"));           // 0x7A before 0xD1
    EXPECT_TRUE(path_less("a-1/x", "a.1"));       // "a-1" < "a.1"
    EXPECT_FALSE(path_less("same/x", "same/x"));

    // A small generated set: the result equals sorting by the component lists.
    std::mt19937 random(7);
    const std::string alphabet[] = {"a", "b", " ", "-", ".", "я", "Я", "/"};
    std::vector<Item> items;
    for (int i = 0; i < 300; ++i) {
        std::string path;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < length; ++k) path += alphabet[random() % std::size(alphabet)];
        items.push_back({path, static_cast<std::uint64_t>(i), 0});
    }
    const auto components = [](const std::string& path) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(path.substr(start, slash - start));
        parts.push_back(path.substr(start));
        return parts;
    };
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const Item& a, const Item& b) { return components(a.path) < components(b.path); });
    sort_items(items);
    EXPECT_EQ(items, expected);  // equal paths keep their listed order (sizes tell them apart)
}
