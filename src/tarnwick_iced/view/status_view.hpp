// The status strip under the page header: the running command's label, the
// start-up recovery's progress, the running backup's progress with its stop
// control, and the status note with its dismiss control. A pure function of
// the App record.
#pragma once

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

// Widget ids of the strip's controls.
inline constexpr const char* STOP_BACKUP = "stop-backup";
inline constexpr const char* DISMISS_NOTE = "dismiss-note";
inline constexpr const char* BUSY_LABEL = "busy-label";
inline constexpr const char* RECOVERY_STATUS = "recovery-status";
inline constexpr const char* STATUS_NOTE = "status-note";

// Built on the main thread with the interface language set.
Node status(const app::App& app);

}  // namespace tarnwick_iced::view
