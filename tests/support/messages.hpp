// Error texts of a call, for tests that compare messages.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"

namespace tarnwick_test {

// The full chain of the Error that `call` throws, or "no error".
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const wick_core::Error& error) {
        return error.full();
    }
    return "no error";
}

// The message the user is shown for the Error that `call` throws, or
// "no error".
inline std::string explained_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const wick_core::Error& error) {
        return wick_core::storage::explain(error);
    }
    return "no error";
}

// `error_of` with the call run in English.
inline std::string error_in_english(const std::function<void()>& call) {
    return wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] { return error_of(call); });
}

// `error_of` run once in Russian and once in English.
inline std::pair<std::string, std::string> error_in_both(const std::function<void()>& call) {
    using wick_core::i18n::Language;
    return {wick_core::i18n::with_language(Language::Russian, [&] { return error_of(call); }),
            wick_core::i18n::with_language(Language::English, [&] { return error_of(call); })};
}

}  // namespace tarnwick_test
