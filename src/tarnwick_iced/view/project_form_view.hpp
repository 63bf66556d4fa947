// The project form as the user sees it, or the remote folder browser while
// one is open: which inputs each connection kind and database set-up shows,
// in which order, with which labels, placeholders and hints, which buttons
// act, and the crawl preview of a web project with its pages. A pure
// function of the App and the form.
#pragma once

#include <optional>
#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/form/form.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::form_view {

using view::Node;

inline constexpr const char* CANCEL_FORM = "cancel-form";
inline constexpr const char* TEST_CONNECTION = "test-connection";
inline constexpr const char* TEST_CANCEL = "test-cancel";
// The widget id of the box of a read of the form that runs, under its buttons.
inline constexpr const char* FORM_BUSY_LINE = "form-busy-line";
inline constexpr const char* SAVE_PROJECT = "save-project";
inline constexpr const char* BROWSE = "browse";
inline constexpr const char* PREVIEW = "preview-crawl";
inline constexpr const char* PREVIEW_CANCEL = "preview-cancel";
inline constexpr const char* PREVIEW_PREVIOUS = "preview-previous";
inline constexpr const char* PREVIEW_NEXT = "preview-next";
inline constexpr const char* BROWSER_HOME = "browser-home";
inline constexpr const char* BROWSER_PARENT = "browser-parent";
inline constexpr const char* BROWSER_RETRY = "browser-retry";
inline constexpr const char* BROWSER_CANCEL = "browser-cancel";
inline constexpr const char* BROWSER_CHOOSE = "browser-choose";

// Entries of the crawl preview per page.
inline constexpr std::uint64_t PREVIEW_PAGE = 40;

Node render(const app::App& app, const form::Form& form);
// The crawl preview block of a web project.
Node http_preview(const app::App& app, const form::Form& form);
// The parent of a remote folder path; none for a path without "/".
std::optional<std::string> parent(std::string_view path);

}  // namespace tarnwick_iced::form_view
