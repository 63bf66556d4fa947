#include "wick_core/i18n.hpp"

#include <array>

namespace wick_core::i18n {

namespace {

constinit thread_local Language LANGUAGE = Language::Russian;

constexpr KnownPair KNOWN_PAIRS[] = {
#include "wick_core/known_pairs.inc"
};

struct OlderWording {
    std::string_view stored;
    KnownPair current;
};

constexpr KnownPair AGENT_PAIR{
    "Приложение не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
    "Tarnwick cannot connect to the SSH agent. Check that the agent is available in the app's launch environment"};

constexpr KnownPair SLEEP_UNCONFIRMED{"logind не подтвердил защиту от сна",
                                      "logind did not confirm that automatic sleep is disabled"};

constexpr OlderWording OLDER_WORDINGS[] = {
    // Sleep prevention was worded for macOS before it ran on logind.
    {"macOS did not confirm that automatic sleep is disabled", SLEEP_UNCONFIRMED},
    {"macOS не подтвердила защиту от сна", SLEEP_UNCONFIRMED},
    {"Tarnwick closed before the backup could be confirmed. Run the backup again.",
     {"Программа закрылась до завершения. Готовая копия не подтверждена; запустите задание заново.",
      "Tarnwick closed before the backup could be confirmed. Run the backup again."}},
    {"The SFTP file content changed after a disconnect. Tarnwick stopped the backup",
     {"SFTP: начало файла изменилось после обрыва; копия отменена",
      "The SFTP file content changed after a disconnect. Tarnwick stopped the backup"}},
    {"Tarnwick cannot connect to the SSH agent. Check that the agent is available in the app's launch environment",
     AGENT_PAIR},
    {"Tarnwick не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
     AGENT_PAIR},
};

bool same(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && a == b;
}

}  // namespace

Language current() noexcept { return LANGUAGE; }

Reset::~Reset() { LANGUAGE = previous_; }

void detail::set_language(Language language) noexcept { LANGUAGE = language; }

std::span<const KnownPair> known_pairs() noexcept { return KNOWN_PAIRS; }

std::string_view recorded(std::string_view text) noexcept {
    const bool russian = is_russian(current());
    for (const auto& older : OLDER_WORDINGS)
        if (same(older.stored, text)) return russian ? older.current.russian : older.current.english;
    for (const auto& row : KNOWN_PAIRS)
        if (same(row.russian, text) || same(row.english, text)) return russian ? row.russian : row.english;
    return text;
}

}  // namespace wick_core::i18n
