// The scheduler tick: which due schedule starts, in what order, and when the
// tick starts nothing; the timers of the subscription set.
#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "tarnwick_iced/fakes.hpp"

namespace {

using namespace tarnwick_test;
namespace msg = app::msg;

namespace schedule = wick_desktop::backup_schedule;
// Builds an application core on scripted services, gives it schedules around a fixed noon and
// checks which backup a tick starts. Tests either advance a runtime's timers or call
// run_due_backup directly, whose task does nothing until a runtime runs it. The application
// chooses from its own overview and the fake then decides the claim against the overview it holds.
// A won claim moves the fake's date on by a day, which the application sees after its next
// refresh.
const schedule::Date YESTERDAY = schedule::parse_date("2026-12-15");
const schedule::Date TODAY = schedule::parse_date("2026-12-16");
const LocalDateTime NOON{TODAY, schedule::TimeOfDay::from(12, 0, 0)};

// Every `days` days at `hours` o'clock, next on `next`.
Schedule every(std::uint16_t days, unsigned hours, schedule::Date next) {
    return Schedule{days, schedule::TimeOfDay::from(hours, 0, 0), next};
}

wick_desktop::Profile scheduled_profile(std::string id, std::string kind = "http") {
    wick_desktop::Profile made;
    made.id = std::move(id);
    made.source.kind = std::move(kind);
    return made;
}

struct Scheduled {
    CatalogFixture catalog;
    std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();
    // Must stay below services: members are initialised in declaration order, and the context
    // takes that pointer.
    app::App app{app::Context{services}};

    explicit Scheduled(std::map<std::string, Schedule> schedules) {
        app.state = catalog.state;
        app::Overview overview;
        // "unconfirmed" is an SFTP project whose host key is not confirmed yet.
        overview.profiles = {scheduled_profile("first"), scheduled_profile("second"), scheduled_profile("unconfirmed", "sftp")};
        overview.schedules = std::move(schedules);
        app.overview = overview;
        // Without this copy the fake would compare a claim with a default schedule, find them
        // different and start nothing.
        services->current = overview;
    }
    // The projects whose scheduled backups were tried, in order.
    std::vector<std::string> tried() const {
        std::vector<std::string> out;
        // The calls map sorts by name, so the list is alphabetical, not chronological: after
        // "second" and then "first" ran, it reads firstx1, secondx1. The prefix is 25 characters
        // long; the number after x counts the tries.
        for (const auto& [name, n] : services->calls)
            if (name.starts_with("prepare_scheduled_backup:")) out.push_back(name.substr(25) + "x" + std::to_string(n));
        return out;
    }
};

TEST(Scheduler, EarliestDueStartsFirstAndTheNextTickWaitsForTheRefresh) {
    // The unconfirmed project is due earliest but skipped without a message.
    Scheduled s({{"first", every(1, 1, TODAY)},
                 {"second", every(1, 23, YESTERDAY)},
                 {"unconfirmed", every(1, 0, YESTERDAY)}});
    app::TestRuntime runtime(s.app);
    // The clock stays at noon while advance moves the timers, so only a changed date ends a
    // schedule's being due.
    runtime.local_now = [] { return NOON; };
    EXPECT_TRUE(s.app.subscription().scheduler_tick);

    runtime.advance(std::chrono::seconds(5));
    // Yesterday's 23:00 started, finished, and the refresh moved its date.
    EXPECT_EQ(s.tried(), std::vector<std::string>{"secondx1"});
    // The claim added one day to 2026-12-15, and 23:00 on the 16th lies after noon, so "second" is
    // no longer due.
    EXPECT_EQ(s.app.overview->schedules.at("second").next_date, TODAY);
    EXPECT_FALSE(s.app.live);

    runtime.advance(std::chrono::seconds(5));
    EXPECT_EQ(s.tried(), (std::vector<std::string>{"firstx1", "secondx1"}));

    // Both moved to later moments: the next tick starts nothing.
    runtime.advance(std::chrono::seconds(5));
    EXPECT_EQ(s.services->count("run_backup"), 2);
}

TEST(Scheduler, SameDueMomentTakesTheFirstInTheOverview) {
    // Both are due at 01:00 today. The order in the braces does not matter: the map sorts its
    // keys, and the profiles also list "first" ahead.
    Scheduled s({{"second", every(1, 1, TODAY)}, {"first", every(1, 1, TODAY)}});
    app::Task task = s.app.run_due_backup(NOON);
    EXPECT_FALSE(task.empty());
    app::TestRuntime runtime(s.app);
    runtime.run(std::move(task));
    ASSERT_TRUE(runtime.settle());
    EXPECT_EQ(s.tried(), std::vector<std::string>{"firstx1"});
}

TEST(Scheduler, LostClaimEndsQuietly) {
    Scheduled s({{"first", every(1, 1, TODAY)}});
    s.services->claim_wins = false;
    // A status set beforehand shows whether a lost claim writes its own message. The fake returns
    // before it reports admission or counts run_backup.
    s.app.note("kept", false);
    app::TestRuntime runtime(s.app);
    runtime.run(s.app.run_due_backup(NOON));
    ASSERT_TRUE(runtime.settle());
    EXPECT_FALSE(s.app.live);
    EXPECT_EQ(s.app.status->text, "kept");
    EXPECT_EQ(s.services->count("run_backup"), 0);
}

TEST(Scheduler, NothingStartsWhileTheInterfaceIsOccupied) {
    std::vector<std::pair<const char*, std::function<void(app::App&)>>> rows = {
        {"a command label", [](app::App& a) { a.busy = "Deleting"; }},
        {"a file dialog", [](app::App& a) { a.dialog_open = true; }},
        {"start-up recovery",
         [](app::App& a) { a.recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>(); }},
        {"an owed refresh", [](app::App& a) { a.refresh_pending = true; }},
        {"the close prompt", [](app::App& a) { a.close_prompt = true; }},
        {"quitting", [](app::App& a) { a.quit_when_done = true; }},
        {"a live backup",
         [](app::App& a) {
             a.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                      std::make_shared<wick_desktop::Guarded<app::Live>>()};
         }},
        {"a schedule not due yet",
         [](app::App& a) { a.overview->schedules["first"].next_date = schedule::parse_date("2026-12-17"); }},
    };
    for (const auto& [name, setup] : rows) {
        SCOPED_TRACE(name);
        // A fresh application for each row keeps one row's condition from hiding another's. Its
        // schedule was due at 01:00, so only the row's setup can explain an empty task.
        Scheduled s({{"first", every(1, 1, TODAY)}});
        setup(s.app);
        EXPECT_TRUE(s.app.run_due_backup(NOON).empty());
    }
}

TEST(Scheduler, TimersFollowTheirConditions) {
    Scheduled s({});
    EXPECT_FALSE(s.app.subscription().scheduler_tick);
    EXPECT_FALSE(s.app.subscription().progress_tick);
    EXPECT_FALSE(s.app.subscription().update_check);
    s.app.recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>();
    EXPECT_TRUE(s.app.subscription().progress_tick);
    // With no schedules no scheduler tick arrives at all.
    app::TestRuntime runtime(s.app);
    runtime.advance(std::chrono::minutes(1));
    // recovery_progress is still set, so progress ticks may arrive in this minute; they must not
    // make a counted call either.
    EXPECT_EQ(s.services->calls.size(), 0u);
}

}  // namespace
