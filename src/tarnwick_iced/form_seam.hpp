// The application core's view of the project, schedule and policy forms.
//
// The form models live in their own files beside this core; the core reaches
// them only through this seam: the one-byte ids the messages carry (declared
// opaque here, defined with the model), an interface for the open project
// form, and a factory that builds forms and classifies ids. The program wires
// the models' adapter in; tests hand in a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick_iced/pending.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/backup_management.hpp"
#include "wick_desktop/profiles.hpp"

namespace tarnwick_iced::form {
// Ids of the form's texts, switches and choices; defined with the form model.
enum class Field : std::uint8_t;
enum class Flag : std::uint8_t;
enum class Choice : std::uint8_t;
struct Form;
}  // namespace tarnwick_iced::form

namespace tarnwick_iced::app {

// A project prepared for a save or a connection test, with its typed secrets.
struct PreparedProject {
    wick_desktop::Profile profile;
    wick_desktop::ProfileSecrets secrets;
};

// The open project form (new project or the Options tab). Main thread only.
class ProjectForm {
public:
    virtual ~ProjectForm() = default;
    virtual void change(form::Field field, std::string_view text) = 0;
    virtual void choose(form::Choice choice, std::string_view text) = 0;
    virtual void flag(form::Flag flag, bool value) = 0;
    virtual void set_pin(bool database, const std::string& fingerprint) = 0;
    // The folder field, as chosen in the remote folder browser.
    virtual void set_folder(const std::string& path) = 0;
    virtual std::optional<std::string> folder_session() const = 0;
    virtual void set_folder_session(std::optional<std::string> session) = 0;
    // Replaces the crawl preview and moves its list back to the first page.
    virtual void set_preview(std::optional<pending::Preview> preview) = 0;
    virtual void set_preview_offset(std::uint64_t page) = 0;
    virtual void mark_connection_locked() = 0;
    // The id of the edited project; empty for a new one.
    virtual std::string project_id() const = 0;
    // The source kind chosen now ("sftp", "http", ...).
    virtual std::string kind() const = 0;
    // These throw wick_core::Error with the validation message.
    virtual PreparedProject prepare() const = 0;
    virtual wick_core::source::SourceConfig source() const = 0;
    virtual std::optional<pending::HttpSecrets> http_secret_draft() const = 0;
    virtual std::optional<wick_core::SecretString> source_password() const = 0;
    virtual std::pair<std::string, std::uint16_t> host_for_pin(bool database) const = 0;
    // The form model the views draw; none for a form without one (the
    // tests' fakes).
    virtual const form::Form* model() const { return nullptr; }
};

// The Schedule tab's inputs.
struct ScheduleTab {
    bool enabled = false;
    std::string days;
    std::string time;
};

// The Backup management tab's inputs.
struct PolicyTab {
    std::string keep_latest;
    bool incremental = false;
};

// Builds forms and answers which ids touch the remote connection.
class Forms {
public:
    virtual ~Forms() = default;
    virtual std::unique_ptr<ProjectForm> create() const = 0;
    virtual std::unique_ptr<ProjectForm> from_profile(const wick_desktop::Profile& profile) const = 0;
    virtual ScheduleTab schedule_tab(const std::optional<pending::Schedule>& schedule) const = 0;
    virtual PolicyTab policy_tab(const wick_desktop::backup_management::Policy& policy) const = 0;
    // Validates the Schedule tab; throws wick_core::Error.
    virtual pending::ScheduleSettings schedule_settings(const ScheduleTab& tab) const = 0;
    // Host, port, user, secret, private key and CA certificate.
    virtual bool connection_field(form::Field field) const = 0;
    // The source kind and the SSH sign-in method.
    virtual bool connection_choice(form::Choice choice) const = 0;
    // Trusting the host key and allowing insecure connections.
    virtual bool connection_flag(form::Flag flag) const = 0;
};

}  // namespace tarnwick_iced::app
