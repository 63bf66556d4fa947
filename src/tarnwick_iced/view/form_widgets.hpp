// The builders the project form is assembled from: a labelled text input
// bound to a field, a switch bound to a flag, a row of choice buttons, a file
// input with "Choose file", the SSH sign-in block and the host-key block.
// Each is a pure function of the form; with `enabled` false every control is
// drawn with its value and sends nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_iced/form/form.hpp"
#include "tarnwick_iced/view/node.hpp"
#include "tarnwick_iced/app/task.hpp"

namespace tarnwick_iced::form_view {

using view::Node;

// The widget id of the project name input, focused when a new project starts.
inline constexpr const char* PROJECT_NAME = app::PROJECT_NAME;
// The widget id of a field's input: "field-<number>" (the name's is PROJECT_NAME).
std::string field_id(form::Field field);
// The widget id of a choice's button for `value`: "choice-<number>-<value>".
std::string option_id(form::Choice choice, std::string_view value);
// The widget id of a switch: "flag-<number>".
std::string flag_id(form::Flag flag);
// The widget id of "Get fingerprint" of the source (database false) or the
// database.
std::string fingerprint_id(bool database);
// Whether a field's input hides its characters.
bool masked(form::Field field);

Node input(const form::Form& form, form::Field field, std::string label, std::string placeholder, bool enabled);
Node toggle(std::string label, bool checked, form::Flag flag, bool enabled);
Node options(std::string label, form::Choice choice, std::string_view current,
             const std::vector<std::pair<std::string, std::string>>& entries, bool enabled);
Node file_field(const form::Form& form, form::Field field, std::string label, std::string placeholder, bool enabled);
// The SSH sign-in block of the source (database false) or the database.
Node ssh_auth(const form::Form& form, bool database, bool enabled);
// The host-key block of the source (database false) or the database.
Node fingerprint(const form::Form& form, bool database, bool enabled);

}  // namespace tarnwick_iced::form_view
