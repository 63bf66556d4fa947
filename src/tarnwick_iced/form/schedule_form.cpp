/*
 * Converts between stored backup settings and the text shown in the two forms. Filling formats
 * numbers into strings; reading back trims each text, checks it and throws at the first bad one,
 * so Settings is built only after both have passed. The policy form is only filled here.
 */
#include "tarnwick_iced/form/schedule_form.hpp"

#include <fmt/format.h>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/url_rules.hpp"

namespace tarnwick_iced::form {

namespace {

namespace i18n = wick_core::i18n;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `max`, one leading "+" allowed.
std::optional<unsigned> decimal(std::string_view text, unsigned max) {
    // A lone "+" leaves nothing and is refused below; in "++5" the second sign fails the digit
    // test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit stops long input before value can overflow: with max 65535,
        // "65536" fails on its last digit.
        if (value > max) return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

}  // namespace

ScheduleForm ScheduleForm::from(const std::optional<wick_desktop::backup_schedule::Schedule>& stored) {
    if (!stored) return ScheduleForm{"1", "03:00", false};
    const std::uint32_t seconds = stored->run_at.seconds;
    // Leftover seconds are dropped: 12345 gives 12345 / 3600 = 3 and 205 % 60 = 25, shown as
    // "03:25".
    return ScheduleForm{std::to_string(stored->every_days), fmt::format("{:02}:{:02}", seconds / 3600, seconds / 60 % 60),
                        true};
}

std::optional<wick_desktop::backup_schedule::Settings> ScheduleForm::settings() const {
    if (!enabled) return std::nullopt;
    std::optional<unsigned> every = decimal(wick_core::web::trim_white_space(days), 65535);
    if (!every || *every == 0)
        throw wick_core::Error(std::string(
            i18n::text("Введите целое число дней от 1 до 65535", "Enter a whole number of days from 1 to 65535")));
    std::string_view clock = wick_core::web::trim_white_space(time);
    // The size test comes first, so short text is never indexed past its end.
    const bool shaped = clock.size() == 5 && digit(clock[0]) && digit(clock[1]) && clock[2] == ':' &&
                        digit(clock[3]) && digit(clock[4]);
    // 99 is out of range for both parts, so misshapen text meets the same error as "24:00".
    const unsigned hour = shaped ? (clock[0] - '0') * 10u + (clock[1] - '0') : 99;
    const unsigned minute = shaped ? (clock[3] - '0') * 10u + (clock[4] - '0') : 99;
    if (hour > 23 || minute > 59)
        throw wick_core::Error(std::string(i18n::text("Введите время в формате ЧЧ:ММ, например 03:00",
                                                      "Enter a time in HH:MM format, for example 03:00")));
    return wick_desktop::backup_schedule::Settings{wick_desktop::backup_schedule::TimeOfDay::from(hour, minute, 0),
                                                   static_cast<std::uint16_t>(*every)};
}

PolicyForm PolicyForm::from(const wick_desktop::backup_management::Policy& policy) {
    return PolicyForm{policy.keep_latest ? std::to_string(*policy.keep_latest) : std::string(), policy.incremental};
}

}  // namespace tarnwick_iced::form
