// The end of the program's process.
//
// Background operations run on detached threads that nobody joins; one may
// still be inside a service when the event loop returns. Returning from
// `main` would run the static destructors (the i18n tables, the credential
// store's connection, the SQLite library's state) under such a thread, so the
// program ends differently: the application is torn down on the main thread,
// the standard streams are flushed and the process ends with `_exit`.
#pragma once

#include <functional>

namespace tarnwick_iced {

// Runs `teardown` on the calling thread (anything it throws is dropped), then
// flushes standard output and standard error and ends the process with
// `status`, without running static destructors or exit handlers.
[[noreturn]] void end_process(int status, const std::function<void()>& teardown = {});

}  // namespace tarnwick_iced
