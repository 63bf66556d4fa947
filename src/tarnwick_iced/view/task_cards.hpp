// The Tasks page: the running backup as a live card with its progress and
// stop button, and a card for every recent job with the actions that fit its
// state. Pure functions of the App.
#pragma once

#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"
#include "wick_core/transfer.hpp"

namespace tarnwick_iced::view {

inline constexpr const char* STOP_BUTTON = "stop-button";

Node tasks(const app::App& app);
// The widget id of a job's card: "job-<id>".
std::string task_card_id(const std::string& job_id);
// One job's card; `progress` only for the live card.
Node task_card(const app::App& app, const wick_desktop::recovery::Job& job, const wick_desktop::BackupProgress* progress,
               bool live);
// The running backup's stop button; it acts while the backup can stop.
Node stop_button(const app::App& app);
// One line describing a transfer event.
std::string transfer_details(const wick_core::transfer::Event& event);
// "59 s", "1 min 1 s", "1 h 1 min".
std::string duration(std::uint64_t seconds);

}  // namespace tarnwick_iced::view
