// The schedule and retention tabs: what they show for a stored schedule and
// policy, and what a save reads back from the typed texts.
#include <gtest/gtest.h>

#include <string>

#include "tarnwick_iced/form/schedule_form.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace {

using tarnwick_iced::form::PolicyForm;
using tarnwick_iced::form::ScheduleForm;
using wick_desktop::backup_schedule::Schedule;
using wick_desktop::backup_schedule::TimeOfDay;

// (interval, hour, minute) of what a save hands over.
struct Saved {
    unsigned days, hour, minute;
    // The defaulted comparison is what lets the optional results be checked with EXPECT_EQ.
    friend bool operator==(const Saved&, const Saved&) = default;
};
namespace i18n = wick_core::i18n;

// One message covers both unreadable text and numbers outside the 16-bit range that starts at 1.
constexpr const char* DAYS = "Enter a whole number of days from 1 to 65535";
constexpr const char* TIME = "Enter a time in HH:MM format, for example 03:00";

}  // namespace

TEST(ScheduleForm, OpensFromTheStoredSchedule) {
    // With nothing stored the schedule is off, but usable texts are already filled in.
    ScheduleForm none = ScheduleForm::from(std::nullopt);
    EXPECT_EQ(none.days, "1");
    EXPECT_EQ(none.time, "03:00");
    EXPECT_FALSE(none.enabled);
    using namespace std::chrono;
    // The seconds are left out of the text: 04:05:30 shows as "04:05", with both parts padded to
    // two digits.
    ScheduleForm weekly = ScheduleForm::from(Schedule{7, TimeOfDay::from(4, 5, 30), year{2026} / 12 / 16});
    EXPECT_EQ(weekly.days, "7");
    EXPECT_EQ(weekly.time, "04:05");
    EXPECT_TRUE(weekly.enabled);
}

// Days accept outer spaces and a plus, like the numbers of the project form, while the time must
// be exactly two digits, a colon and two digits once trimmed.
TEST(ScheduleForm, TypedTextsOnSave) {
    struct Case {
        const char* days;
        const char* time;
        std::optional<Saved> settings;
        const char* message;  // English; empty when the texts pass
    };
    const Case cases[] = {
        {"1", "03:00", Saved{1, 3, 0}, ""},
        {" 7 ", " 23:59 ", Saved{7, 23, 59}, ""},
        {"+65535", "00:00", Saved{65535, 0, 0}, ""},
        {"0", "03:00", std::nullopt, DAYS},
        {"-1", "03:00", std::nullopt, DAYS},
        {"65536", "03:00", std::nullopt, DAYS},
        {"7 days", "03:00", std::nullopt, DAYS},
        {"", "03:00", std::nullopt, DAYS},
        {"0", "bad", std::nullopt, DAYS},  // days are checked first
        {"1", "3:00", std::nullopt, TIME},
        {"1", "03:00:00", std::nullopt, TIME},
        {"1", "24:00", std::nullopt, TIME},
        {"1", "12:60", std::nullopt, TIME},
        {"1", "1a:00", std::nullopt, TIME},
        {"1", "", std::nullopt, TIME},
    };
    for (const auto& c : cases) {
        ScheduleForm form{c.days, c.time, true};
        std::string message;
        std::optional<Saved> settings;
        // The error is both raised and read inside the English scope, so its text does not depend
        // on the language in force outside.
        i18n::with_language(i18n::Language::English, [&] {
            try {
                // The time comes back as seconds since midnight. For 23:59 that is 86340: divided
                // by 3600 it gives hour 23, and 86340 / 60 = 1439, whose remainder by 60 is minute
                // 59.
                if (auto saved = form.settings())
                    settings = Saved{saved->every_days, saved->run_at.seconds / 3600, saved->run_at.seconds / 60 % 60};
            } catch (const wick_core::Error& error) {
                message = error.full();
            }
        });
        EXPECT_EQ(message, c.message) << c.days << " " << c.time;
        // Checked along with the message, so a refused row must also hand over no settings.
        EXPECT_EQ(settings, c.settings) << c.days << " " << c.time;
    }
    // Switched off, the schedule goes whatever the texts hold.
    EXPECT_FALSE((ScheduleForm{"0", "nonsense", false}.settings()));
    // In Russian.
    try {
        ScheduleForm{"1", "25:00", true}.settings();
        ADD_FAILURE() << "a bad time passed";
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Введите время в формате ЧЧ:ММ, например 03:00");
    }
}

TEST(PolicyForm, OpensFromTheStoredPolicy) {
    // No limit on kept copies is an empty optional in the policy and an empty text in the form,
    // not a zero.
    PolicyForm all = PolicyForm::from({std::nullopt, false});
    EXPECT_EQ(all.keep_latest, "");
    EXPECT_FALSE(all.incremental);
    PolicyForm some = PolicyForm::from({12, true});
    EXPECT_EQ(some.keep_latest, "12");
    EXPECT_TRUE(some.incremental);
}
