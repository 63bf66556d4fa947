// The main window in every state its pictures show: a data folder with sample
// projects, copies and jobs, and the list of shots, each putting an opened App
// into one page or panel. Used by the picture tool (scripts/screenshots) and
// by the layout tests, which lay the same pages out in real widgets.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/app/runtime.hpp"

namespace tarnwick_iced::qt::sample {

// Fills `data` (which must not hold a catalog yet) with three projects of
// three kinds, a few copies each, a completed and a failed job.
void fill(const std::filesystem::path& data);

struct Shot {
    std::string name;
    // Puts the App into the state to draw, through messages where it can;
    // false when the shot does not apply.
    std::function<bool(app::App&, app::TestRuntime&)> arrange;
};

// Every shot, for an App opened on a filled folder and driven by `runtime`.
std::vector<Shot> shots(const app::App& app);

// Brings the App back to the opened window in `language` at `width`, then
// arranges `shot`; false when it does not apply.
bool arrange(app::App& app, app::TestRuntime& runtime, const Shot& shot, wick_core::i18n::Language language,
             int width);

}  // namespace tarnwick_iced::qt::sample
