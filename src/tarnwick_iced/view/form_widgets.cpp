/*
 * Binds controls to the fields, flags and choices of the project form, so that an edit comes back
 * as a message naming what was changed. `input`, `toggle` and `options` are the basic pieces;
 * `file_field` adds a button to an input, and `ssh_auth` and `fingerprint` combine them into
 * blocks that serve the source or the database through one `database` switch. Values are read from
 * the form at each build and nothing is kept here. Most widget ids contain the number of an
 * enumerator, so reordering those enums changes the ids.
 */
#include "tarnwick_iced/view/form_widgets.hpp"

#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::form_view {

using namespace view;
using form::Field;

std::string field_id(Field field) {
    // The name input keeps an id that does not depend on the order of the enum, because code
    // outside the form focuses it through the same constant.
    if (field == Field::Name) return PROJECT_NAME;
    return "field-" + std::to_string(static_cast<int>(field));
}

std::string option_id(form::Choice choice, std::string_view value) {
    // The value is part of the id because all buttons of a choice share its number: choice 2 with
    // the value "key" gives "choice-2-key".
    return "choice-" + std::to_string(static_cast<int>(choice)) + "-" + std::string(value);
}

std::string flag_id(form::Flag flag) { return "flag-" + std::to_string(static_cast<int>(flag)); }

std::string fingerprint_id(bool database) { return database ? "read-database-fingerprint" : "read-fingerprint"; }

// `input` picks its branch by this list. A new field that holds a secret has to be added here,
// otherwise its value is drawn readable and passes through plain strings.
bool masked(Field field) {
    return field == Field::Secret || field == Field::Cookies || field == Field::DatabasePassword ||
           field == Field::SshSecret;
}

namespace {
// In the builders below a parameter named `label` hides the view function of that name, so they
// reach it through this helper.
Node caption(std::string text) { return label(std::move(text), 12, palette::MUTED); }

}  // namespace

Node input(const form::Form& form, Field field, std::string label, std::string placeholder, bool enabled) {
    Node entry;
    if (masked(field)) {
        std::function<Message(wick_core::SecretString)> typed;
        // The callback is stored in the node and runs after this function has returned, so it
        // captures the field by value.
        if (enabled)
            typed = [field](wick_core::SecretString text) {
                return Message(app::msg::FieldChanged{std::move(text), field});
            };
        entry = secret_input(field_id(field), wick_core::SecretString(form.text(field)), std::move(typed));
    } else {
        std::function<Message(std::string)> typed;
        if (enabled)
            typed = [field](std::string text) {
                // Masked and open fields report through the same message, whose text is a
                // SecretString, so plain text is wrapped here as well.
                return Message(app::msg::FieldChanged{wick_core::SecretString(text), field});
            };
        // The qualifier is needed: inside this namespace a bare `input` finds the form builder,
        // which takes other arguments.
        entry = view::input(field_id(field), std::string(form.text(field)), std::move(typed));
    }
    // The node setters can be called only on an rvalue, hence the move before the chain. Hint,
    // size and padding are set here once for both branches.
    return column(5, {caption(std::move(label)),
                      std::move(entry).hint(std::move(placeholder)).sized(14).padded(Padding::all(9)).wide(
                          Length::fill())})
        .wide(Length::fill());
}

Node toggle(std::string label, bool checked, form::Flag flag, bool enabled) {
    std::function<Message(bool)> toggled;
    // The message carries the state the widget reports, not the opposite of `checked`, so handling
    // it twice gives the same result.
    if (enabled) toggled = [flag](bool value) { return Message(app::msg::FlagToggled{flag, value}); };
    return checkbox(std::move(label), checked, toggled).sized(13).spaced(8).keyed(flag_id(flag));
}

Node options(std::string label, form::Choice choice, std::string_view current,
             const std::vector<std::pair<std::string, std::string>>& entries, bool enabled) {
    std::vector<Node> buttons;
    for (const auto& [value, shown] : entries) {
        std::optional<Message> press;
        if (enabled) press = app::msg::OptionChosen{value, choice};
        // In each pair the first string is what the form stores and the message sends, the second
        // is the label. The button equal to `current` is accented; if none is equal, none is
        // accented.
        buttons.push_back(action_style(shown, std::move(press), value == current ? Look::Accent : Look::Plain)
                              .keyed(option_id(choice, value)));
    }
    return column(5, {caption(std::move(label)), row(6, std::move(buttons))});
}

Node file_field(const form::Form& form, Field field, std::string label, std::string placeholder, bool enabled) {
    std::optional<Message> press;
    // The dialog remembers which field asked, so one kind of dialog serves every file input. The
    // path can also be typed, as the input beside the button stays editable.
    if (enabled) press = app::msg::OpenDialog{app::Dialog{app::Dialog::FormFile{field}}};
    // The input is a column with its caption on top, so aligning to the end puts the button level
    // with the entry and not with the caption.
    return row(8, {input(form, field, std::move(label), std::move(placeholder), enabled),
                   action_style(tr({"Выбрать файл", "Choose file"}), std::move(press))})
        .aligned(Align::End);
}

Node ssh_auth(const form::Form& form, bool database, bool enabled) {
    const auto& profile = form.profile;
    // Without a database there are no SSH settings to show. This return also protects the later
    // dereferences of `profile.database`.
    if (database && !profile.database) return column(8, {});
    const std::string& method = database ? profile.database->ssh.auth.method : profile.source.auth.method;
    const Field key = database ? Field::SshPrivateKey : Field::PrivateKey;
    const Field secret = database ? Field::SshSecret : Field::Secret;
    // For the database the hint promises a kept password only when all conditions hold:
    // `same_database()` is true, the saved profile has a database with its own SSH sign-in, and
    // the method is unchanged. After a switch from "password" to "key" it stays empty, because the
    // saved secret was entered for the other method.
    std::string hint;
    if (!database) {
        hint = form.source_secret_hint().value_or("");
    } else if (form.same_database() && form.saved && form.saved->database && !form.saved->database->use_source_ssh &&
               form.saved->database->ssh.auth.method == method) {
        hint = tr({"Оставьте пустым, чтобы сохранить пароль", "Leave blank to keep the saved password"});
    }
    std::vector<Node> items;
    items.push_back(options(tr({"Вход по SSH", "SSH authentication"}),
                            database ? form::Choice::DatabaseSshMethod : form::Choice::SshMethod, method,
                            {{"password", tr({"Пароль", "Password"})},
                             {"key", tr({"Приватный ключ", "Private key"})},
                             {"agent", tr({"SSH-агент", "SSH agent"})}},
                            enabled));
    // Only "key" and "agent" are compared; any other value, an empty one included, shows the
    // password input. The agent branch has no secret input, since the keys are already loaded in
    // the agent.
    if (method == "key") {
        items.push_back(file_field(form, key, tr({"Файл приватного ключа", "Private key file"}), "~/.ssh/id_ed25519",
                                   enabled));
        items.push_back(input(form, secret, tr({"Парольная фраза ключа", "Key passphrase"}), hint, enabled));
    } else if (method == "agent") {
        items.push_back(label(tr({"SSH-агент использует загруженные ключи. Чтобы проверить их список, выполните ssh-add "
                                  "-l в окне терминала.",
                                  "SSH agent sign-in uses loaded keys. Run ssh-add -l in a terminal window to list them."}),
                              13, palette::MUTED));
    } else {
        items.push_back(input(form, secret, tr({"Пароль SSH", "SSH password"}), hint, enabled));
    }
    return column(8, std::move(items));
}

Node fingerprint(const form::Form& form, bool database, bool enabled) {
    const auto& profile = form.profile;
    if (database && !profile.database) return column(8, {});
    const std::string& pinned = database ? profile.database->ssh.host_key : profile.source.host_key;
    const Field host = database ? Field::SshHost : Field::Host;
    std::optional<Message> read;
    // A blank host leaves the button disabled even in an enabled form, as there is no server to
    // ask. The message says only which side is meant, not the host.
    if (enabled && !blank(form.text(host))) read = app::msg::ReadFingerprint{database};
    std::vector<Node> items;
    items.push_back(row(9, {text(database ? tr({"Ключ SSH-сервера БД", "Database SSH host key"})
                                          : tr({"Ключ SSH-сервера", "SSH host key"}))
                                .bold()
                                .sized(14),
                            action_style(tr({"Получить отпечаток", "Get fingerprint"}), std::move(read))
                                .keyed(fingerprint_id(database))})
                        .aligned(Align::Center));
    // The key the saved project trusts, when the one read now is another.
    std::string trusted;
    // Stays empty for a project not saved yet and for a saved one without a database, and then no
    // change of key is reported.
    if (form.saved) {
        if (!database) trusted = form.saved->source.host_key;
        else if (form.saved->database) trusted = form.saved->database->ssh.host_key;
    }
    // Until a key is present there is nothing to confirm, so the trust switch and the warning are
    // both left out.
    if (!pinned.empty()) {
        items.push_back(text(pinned).mono().sized(12));
        items.push_back(toggle(tr({"Сверил отпечаток с данными сервера и доверяю ключу",
                                   "I verified the fingerprint and trust this host key"}),
                               database ? form.trust_database_host_key : form.trust_host_key,
                               database ? form::Flag::TrustDatabaseHostKey : form::Flag::TrustHostKey, enabled));
        // A first key has no predecessor and reading the same key again changes nothing, so
        // neither warns. With A saved and B read now, the warning appears and A is printed below B
        // for comparison.
        if (!trusted.empty() && trusted != pinned) {
            items.push_back(label(tr({"Этот отпечаток отличается от ключа, которому вы доверяли раньше. Доверяйте ему, "
                                      "только если тот, кто обслуживает сервер, подтвердил смену ключа.",
                                      "This fingerprint differs from the key you trusted before. Trust it only after "
                                      "whoever runs the server confirms the key was changed."}),
                                  13, palette::AMBER)
                                .keyed(database ? "database-fingerprint-changed" : "fingerprint-changed"));
            items.push_back(text(trf({"Прежний ключ: {}", "Previous key: {}"}, trusted)).mono().sized(12));
        }
    }
    return panel(column(8, std::move(items)));
}

}  // namespace tarnwick_iced::form_view
