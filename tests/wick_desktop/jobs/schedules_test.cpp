// Schedules and claims: the first date of a saved schedule, claims that come
// once per due date whatever the clock does (days missed while the program
// was closed, a clock set back, the days daylight-saving time begins and
// ends), and a claim made by a program killed right after it, seen by the
// next start.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/copies.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

namespace chrono = std::chrono;
namespace fs = std::filesystem;
namespace schedule = wick_desktop::backup_schedule;
using schedule::LocalDateTime;
using schedule::Schedule;
using schedule::TimeOfDay;

const std::string SCHEDULES_PROJECT = "3f6a1c2e-8b4d-4e5f-9a7b-1c2d3e4f5a6b";

LocalDateTime at(const char* date, const char* time) {
    return LocalDateTime{schedule::parse_date(date), TimeOfDay::parse(time)};
}

struct Schedules : ::testing::Test {
    tarnwick_test::CatalogFixture fixture;
    Schedules() { tarnwick_test::insert_project(*fixture.state, tarnwick_test::sftp_project(SCHEDULES_PROJECT)); }

    std::optional<Schedule> stored() {
        auto all = fixture.catalog([](auto& db) { return schedule::list(db); });
        auto found = all.find(SCHEDULES_PROJECT);
        if (found == all.end()) return std::nullopt;
        return found->second;
    }
    std::string english_save(std::string_view project, schedule::Settings settings, const LocalDateTime& now) {
        return wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
            return schedule::save(*fixture.state, project, settings, now).error();
        });
    }
    std::optional<wick_desktop::recovery::Job> claim(const Schedule& seen, const LocalDateTime& now) {
        auto claimed = schedule::claim(*fixture.state, SCHEDULES_PROJECT, seen, now);
        EXPECT_TRUE(claimed.ok()) << claimed.error();
        return claimed ? *claimed : std::nullopt;
    }
    int jobs() {
        return fixture.catalog([](auto& db) {
            auto s = db.prepare("SELECT count(*) FROM jobs");
            s.step();
            return static_cast<int>(s.integer(0));
        });
    }
};

TEST(ScheduleTexts, TimesAndDatesRoundTripInTheirStoredForm) {
    for (const char* text : {"00:00:00", "23:59:59", "10:30:00.250", "10:30:00.000001", "10:30:00.123456789"})
        EXPECT_EQ(TimeOfDay::parse(text).text(), text);
    EXPECT_EQ(TimeOfDay::parse("10:30:00.5").text(), "10:30:00.500");
    for (const char* bad : {"24:00:00", "10:60:00", "10:30", "10:30:00.", "10:30:00.1234567890", "1:30:00"})
        EXPECT_THROW(TimeOfDay::parse(bad), wick_core::Error) << bad;
    EXPECT_EQ(schedule::date_text(schedule::parse_date("2024-02-29")), "2024-02-29");
    for (const char* bad : {"2023-02-29", "0000-01-01", "2024-1-01", "2024-01-01x"})
        EXPECT_THROW(schedule::parse_date(bad), wick_core::Error) << bad;
    EXPECT_EQ(schedule::date_text(schedule::add_days(schedule::parse_date("9999-12-30"), 1)), "9999-12-31");
    std::string error = wick_core::i18n::with_language(wick_core::i18n::Language::English, [] {
        try {
            schedule::add_days(schedule::parse_date("9999-12-31"), 1);
        } catch (const wick_core::Error& e) {
            return e.full();
        }
        return std::string();
    });
    EXPECT_EQ(error, "The next run date is out of range");
}

TEST_F(Schedules, TheFirstDateIsTodayUntilTheTimeHasPassed) {
    const TimeOfDay ten = TimeOfDay::parse("10:00:00");
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 2}, at("2026-05-04", "10:00:00")), "");
    EXPECT_EQ(stored(), (Schedule{2, ten, schedule::parse_date("2026-05-04")}));
    // The same interval and time again keep the stored date.
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 2}, at("2026-05-09", "12:00:00")), "");
    EXPECT_EQ(stored()->next_date, schedule::parse_date("2026-05-04"));
    // One second late: tomorrow. A new time is computed afresh.
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {TimeOfDay::parse("09:59:59"), 2}, at("2026-05-04", "10:00:00")), "");
    EXPECT_EQ(stored()->next_date, schedule::parse_date("2026-05-05"));
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 3}, at("2026-12-31", "10:00:01")), "");
    EXPECT_EQ(stored(), (Schedule{3, ten, schedule::parse_date("2027-01-01")}));

    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 0}, at("2026-05-04", "10:00:00")), "");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 0}, at("2026-05-04", "10:00:00")), "");
    EXPECT_EQ(english_save("8c1d2e3f-0000-4000-8000-000000000001", {ten, 0}, at("2026-05-04", "10:00:00")),
              "Project not found");
    EXPECT_EQ(english_save(SCHEDULES_PROJECT, {ten, 1}, at("9999-12-31", "11:00:00")), "The next run date is out of range");
}

TEST_F(Schedules, ASchedulesOfADeletedProjectIsNotListed) {
    ASSERT_EQ(english_save(SCHEDULES_PROJECT, {TimeOfDay::parse("10:00:00"), 1}, at("2026-05-04", "09:00:00")), "");
    fixture.catalog([](auto& db) { db.run("DELETE FROM profiles WHERE id=?1", SCHEDULES_PROJECT); });
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(Schedules, OneClaimPerDueDateWhateverTheClockDoes) {
    const Schedule seen{3, TimeOfDay::parse("10:00:00"), schedule::parse_date("2026-05-01")};
    fixture.catalog([&](auto& db) {
        db.run("INSERT INTO backup_schedules VALUES(?1,3,'10:00:00','2026-05-01')", SCHEDULES_PROJECT);
    });
    EXPECT_EQ(claim(seen, at("2026-05-01", "09:59:59")), std::nullopt);
    // The program is closed past the due date and opened ten days late: one
    // run, the next three days after the claim.
    fixture.reopen();
    auto job = claim(seen, at("2026-05-11", "08:00:00"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->kind, "backup");
    EXPECT_EQ(job->status, "running");
    EXPECT_EQ(job->profile_id, SCHEDULES_PROJECT);
    EXPECT_EQ(stored()->next_date, schedule::parse_date("2026-05-14"));
    // The same slot again, from a repeated tick or a second caller.
    EXPECT_EQ(claim(seen, at("2026-05-11", "08:00:05")), std::nullopt);
    // The clock is set back, then forward again past the next date.
    Schedule now = *stored();
    EXPECT_EQ(claim(now, at("2026-05-02", "10:00:00")), std::nullopt);
    EXPECT_EQ(claim(now, at("2026-05-13", "23:59:59.999")), std::nullopt);
    EXPECT_TRUE(claim(now, at("2026-05-14", "10:00:00")));
    EXPECT_EQ(jobs(), 2);
    // An edited schedule makes the old copy stale.
    ASSERT_EQ(english_save(SCHEDULES_PROJECT, {TimeOfDay::parse("11:00:00"), 3}, at("2026-05-20", "09:00:00")), "");
    EXPECT_EQ(claim(*stored(), at("2026-05-20", "10:59:59")), std::nullopt);
    EXPECT_EQ(claim(Schedule{3, TimeOfDay::parse("10:00:00"), now.next_date}, at("2026-05-20", "12:00:00")), std::nullopt);
    EXPECT_EQ(jobs(), 2);
}

// Runs the scheduler's tick every minute of system time through [from, to)
// in the time zone `zone`, claiming what is due; answers the local times of
// the claims.
std::vector<std::string> tick_through(Schedules& test, const char* zone, std::time_t from, std::time_t to) {
    const char* previous = std::getenv("TZ");
    std::string saved = previous ? previous : "";
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::vector<std::string> claims;
    for (std::time_t t = from; t < to; t += 60) {
        LocalDateTime now = schedule::local_time(chrono::system_clock::from_time_t(t));
        auto seen = test.stored();
        if (!seen) break;
        if (test.claim(*seen, now)) claims.push_back(schedule::date_text(now.date) + " " + now.time.text());
    }
    if (previous) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    return claims;
}

TEST_F(Schedules, DaylightSavingDaysClaimOnceAtOrAfterTheTime) {
    // In Berlin clocks go from 02:00 to 03:00 on 2026-03-29 and from 03:00
    // back to 02:00 on 2026-10-25: 02:30 does not exist on the first day and
    // comes twice on the second.
    fixture.catalog([&](auto& db) {
        db.run("INSERT INTO backup_schedules VALUES(?1,1,'02:30:00','2026-03-28')", SCHEDULES_PROJECT);
    });
    const std::time_t march_27_23h_utc = 1'774'652'400;  // 2026-03-28 00:00 in Berlin
    EXPECT_EQ(tick_through(*this, "Europe/Berlin", march_27_23h_utc, march_27_23h_utc + 3 * 86400),
              (std::vector<std::string>{"2026-03-28 02:30:00", "2026-03-29 03:00:00", "2026-03-30 02:30:00"}));
    fixture.catalog([&](auto& db) { db.run("UPDATE backup_schedules SET next_date='2026-10-24'"); });
    const std::time_t october_23_22h_utc = 1'792'792'800;  // 2026-10-24 00:00 in Berlin
    EXPECT_EQ(tick_through(*this, "Europe/Berlin", october_23_22h_utc, october_23_22h_utc + 3 * 86400 + 3600),
              (std::vector<std::string>{"2026-10-24 02:30:00", "2026-10-25 02:30:00", "2026-10-26 02:30:00"}));
}

bool wait_for_text(const fs::path& log, const std::string& text, std::string* line = nullptr) {
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(log)) {
            std::string contents = tarnwick_test::read_file(log);
            if (auto at = contents.find(text); at != std::string::npos) {
                if (line) *line = contents.substr(at, contents.find('\n', at) - at);
                return true;
            }
        }
        std::this_thread::sleep_for(chrono::milliseconds(25));
    }
    return false;
}

TEST_F(Schedules, AClaimSurvivesTheProgramKilledRightAfterIt) {
    fixture.catalog([&](auto& db) {
        db.run("INSERT INTO backup_schedules VALUES(?1,2,'10:00:00','2026-05-01')", SCHEDULES_PROJECT);
    });
    fixture.state.reset();
    fs::path log = fixture.dir.path() / "child.log";
    auto child = tarnwick_test::Child::spawn({TARNWICK_CATALOG_CHILD, "claim", fixture.root().string(), SCHEDULES_PROJECT, "2",
                                              "10:00:00", "2026-05-01", "2026-05-03", "10:00:00"},
                                             log);
    std::string line;
    ASSERT_TRUE(wait_for_text(log, "claimed ", &line)) << tarnwick_test::read_file(log);
    std::string job_id = line.substr(8);
    ::kill(child.pid(), SIGKILL);
    child.wait();

    fixture.reopen();
    auto& reopened = *fixture.state;
    const Schedule seen{2, TimeOfDay::parse("10:00:00"), schedule::parse_date("2026-05-01")};
    auto again = schedule::claim(reopened, SCHEDULES_PROJECT, seen, at("2026-05-03", "10:00:05"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::nullopt);
    auto all = fixture.catalog([](auto& db) { return schedule::list(db); });
    EXPECT_EQ(all.at(SCHEDULES_PROJECT).next_date, schedule::parse_date("2026-05-05"));
    // The claimed job is there, still running, for start-up recovery to close.
    auto plan = fixture.catalog([&](auto& db) { return wick_desktop::recovery::plan(db, reopened.root); });
    ASSERT_EQ(plan.jobs.size(), 1u);
    EXPECT_EQ(plan.jobs[0].id, job_id);
    EXPECT_EQ(plan.jobs[0].status, "running");
}

}  // namespace
