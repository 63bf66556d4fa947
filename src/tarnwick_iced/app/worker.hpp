// The background operation worker: every long operation of the interface is
// a body run on a thread of its own, so the window never waits.
//
// `worker` turns a blocking body into a task whose only output is one
// message. Nothing starts until the runtime runs the task; then a detached
// thread named "tarnwick-operation" runs the body under the interface language
// of the moment `worker` was called, and its result goes through the mapping
// into a message. A body that ends by an exception still answers, with
// "Background operation stopped" in that language; a thread that cannot be
// started answers the system's error text. Nothing ever joins the thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "tarnwick_iced/app/task.hpp"
#include "wick_core/i18n.hpp"

namespace tarnwick_iced::app {

inline constexpr const char* OPERATION_THREAD = "tarnwick-operation";

// One side of a message pair, as an owned text, in the calling thread's language.
inline std::string label(std::string_view russian, std::string_view english) {
    return std::string(wick_core::i18n::text(russian, english));
}

// "Background operation stopped" in the calling thread's language.
std::string operation_stopped();

// Names the calling thread; names over 15 bytes are cut, as the system wants.
void name_thread(const std::string& name);

// Starts `run` on a new detached thread named `name`; false when the thread
// could not be started (its error text in `error`).
bool start_detached(const std::string& name, std::function<void()> run, std::string& error);

// Body: () -> Result<T>; mapping: Result<T> -> Message. Main thread.
template <class Body, class Mapping>
Task worker(Body body, Mapping mapping) {
    using R = std::invoke_result_t<Body&>;
    auto language = wick_core::i18n::current();
    auto fallback = operation_stopped();
    auto shared_mapping = std::make_shared<Mapping>(std::move(mapping));
    auto shared_body = std::make_shared<Body>(std::move(body));
    return Task(effect::Operation{[shared_body, shared_mapping, language, fallback](Post post) {
        auto run = [shared_body, shared_mapping, language, fallback, post]() mutable {
            auto result = [&]() -> R {
                try {
                    return wick_core::i18n::with_language(language, [&] { return (*shared_body)(); });
                } catch (...) {
                    return R::failure(fallback);
                }
            }();
            // The body and what it captured go away on this thread.
            shared_body.reset();
            post((*shared_mapping)(std::move(result)));
        };
        std::string error;
        if (!start_detached(OPERATION_THREAD, std::move(run), error))
            post((*shared_mapping)(R::failure(std::move(error))));
    }});
}

}  // namespace tarnwick_iced::app
