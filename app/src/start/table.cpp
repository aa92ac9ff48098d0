/*
 * Binds each command name to the function that answers it. A small adapter per command takes a
 * Call, reads its arguments by name from c.args, passes them to a subsystem's function and turns
 * what comes back into an Outcome: JSON text, raw bytes, null or an error. make_table sets each
 * adapter beside the way it runs, its flags, its answer kind and its parameters; command_table
 * builds that list once and find_command looks names up in it. The names in a row and the names
 * its adapter reads are separate string literals, so a renamed argument has to change in both
 * places.
 */
#include "start/table.h"

#include <unordered_map>

#include "account/account_cmds.h"

#include "base/desktop.h"
#include "files/dialogs.h"
#include "open/documents.h"
#include "files/files.h"
#include "save/identity.h"
#include "markdown/markdown.h"
#include "recent/recent.h"
#include "save/recovery.h"
#include "save/save.h"
#include "settings/settings_cmds.h"
#include "sidecar/sidecar.h"
#include "certs/cert_create.h"
#include "certs/cert_export.h"
#include "certs/cert_import.h"
#include "certs/cert_passwords.h"
#include "certs/certs.h"
#include "signing/sign_commands.h"
#include "certs/trusted.h"
#include "verify/verify.h"
#include "start/titlebar.h"
#include "about/about_info.h"
#include "about/default_app.h"
#include "sync/sync_cmds.h"
#include "sync/vault_key.h"

namespace tomel {

namespace {

// These parameters stand for parts of the application rather than values such as text or numbers.
// An adapter reaches most of them through a matching accessor, for example c.args.files() for
// kFiles, so a row has to list the ones its adapter asks c.args for.
constexpr Param kApp{Kind::App, "app"};
constexpr Param kWindow{Kind::Window, "window"};
constexpr Param kFiles{Kind::Files, "files"};
constexpr Param kBases{Kind::Bases, "bases"};
constexpr Param kWatch{Kind::Watch, "watch"};
constexpr Param kSidecars{Kind::Sidecars, "sidecars"};
constexpr Param kCerts{Kind::Certs, "certs"};
constexpr Param kPending{Kind::Pending, "pending"};
constexpr Param kState{Kind::State, "state"};
// The key is kept as a view, not copied, so it must outlive the table. The string literals passed
// in make_table do.
constexpr Param text(std::string_view k) { return {Kind::Text, k}; }
// An argument that may be left out. The adapter reads it with args.optional_text(), which keeps an
// absent value apart from an empty one.
constexpr Param optional_text(std::string_view k) { return {Kind::OptionalText, k}; }
// The kind stays Text, so the adapter reads it with args.text() as any other text; only Param's
// third field sets it apart.
constexpr Param password(std::string_view k) { return {Kind::Text, k, true}; }
constexpr Param optional_password(std::string_view k) { return {Kind::OptionalText, k, true}; }
constexpr Param yes_no(std::string_view k) { return {Kind::YesNo, k}; }
constexpr Param number(std::string_view k) { return {Kind::Number, k}; }
constexpr Param unsigned_int(std::string_view k) { return {Kind::Unsigned, k}; }
constexpr Param json_value(std::string_view k) { return {Kind::Json, k}; }
// Has no reader of its own name here: sync_run declares "appearances" with it and the adapter
// reads the value with args.json().
constexpr Param array(std::string_view k) { return {Kind::Array, k}; }

[[maybe_unused]] Outcome later(Call& c) { return not_available(c.command); }

// A result as its JSON, or its failure.
template <class T>
Outcome answer_with(const Result<T>& r, std::string (*write)(const T&)) {
    // The writer runs only on success, so it never has to deal with a missing value. T is deduced
    // from both arguments, so the result and the writer must name exactly the same type. A
    // serializer of another shape, such as one that appends to a string, does not fit and is
    // called by hand, as in cert_pick_cmd.
    return r ? Outcome::json(write(*r)) : Outcome::error(r.error());
}

// null, or the failure.
Outcome answer_done(const std::optional<std::string>& failed) {
    // The sense is the reverse of a Result: here a present value is the failure and its text
    // becomes the error, while an empty optional means the work was done. Passing an optional that
    // carries an answer would report that answer as an error.
    return failed ? Outcome::error(*failed) : Outcome::null();
}

// Answers titlebar_default. The text is finished JSON, not a C++ bool, and it repeats
// kTitlebarIntegratedByDefault from titlebar.h by hand, so the two have to change together.
Outcome answer_true(Call&) { return Outcome::json("true"); }

// Answers null without reading anything; its row declares no parameters either.
Outcome phone_insets(Call&) { return Outcome::null(); }

// The title bar: no snap layouts here, so the maximise button's place is not
// kept and the pointer is never over a native one.
Outcome titlebar_appearance(Call&) { return Outcome::json(titlebar_appearance_json()); }

// Nothing is installed at this point. The call only reports how the window was built: null when
// the page is its caption, otherwise the explaining sentence as an error.
Outcome titlebar_install(Call&) { return answer_done(titlebar_install_check()); }

// The row still declares the window and the four numbers of the button's rectangle, so the page
// can send them, but the values are not looked at.
Outcome titlebar_set_max_button(Call&) { return Outcome::null(); }

Outcome titlebar_max_hovered(Call&) { return Outcome::json("false"); }

// get_setting_command returns a whole Outcome itself, so nothing is wrapped here. The same holds
// for set_setting and the account commands.
Outcome get_setting(Call& c) { return get_setting_command(c.app, c.args.text("key")); }

// The value is handed on as parsed JSON, so a setting may be a string, a number, a boolean or
// something nested.
Outcome set_setting(Call& c) { return set_setting_command(c.app, c.args.text("key"), c.args.json("value")); }

Outcome open_in_browser(Call& c) { return answer_done(open_web_address(c.args.text("url"))); }

// launch_args comes from c.app although the row lists only kFiles: app is a member of Call and
// does not depend on kApp being declared. There is no error path, so the page gets a choice in
// every case.
Outcome launch_pdfs(Call& c) { return Outcome::json(serialize_choice(launch_pdfs_body(c.args.files(), c.app.launch_args))); }

// Its row marks it as a task that waits for a dialog, because the user may take any length of time
// to choose.
Outcome pick_pdfs(Call& c) { return answer_with(pick_pdfs_body(c.app, c.args.files()), choice_json_bytes); }

Outcome open_document(Call& c) {
    // T is the opened file's type on both sides; a failure to open skips the serializer and
    // reaches the page as the error text.
    return answer_with(open_document_body(c.app, c.args.files(), c.args.bases(), c.args.watch(), c.args.text("id")),
                       serialize_opened_file);
}

Outcome read_range(Call& c) {
    // A range is named by its start and its length, not by its end: start 100 with length 50 asks
    // for bytes 100 to 149.
    auto bytes = read_range_body(c.args.files(), c.args.text("id"), c.args.unsigned_integer("start"),
                                 c.args.unsigned_integer("length"));
    if (!bytes) return Outcome::error(bytes.error());
    // Success is raw bytes, which is why the row's answer kind is R and not J. The buffer is moved
    // because it may be large and is not needed here again.
    return Outcome::bytes(std::move(*bytes));
}

Outcome record_shown(Call& c) {
    return answer_done(record_shown_body(c.app, c.args.files(), c.args.text("id")));
}

Outcome close_pdf(Call& c) {
    // Answers null whatever the id was; no failure is passed back to the page from here. The
    // side-cars and the watch are handed over as well, since closing concerns more than the list
    // of open files.
    close_document(c.args.files(), c.args.sidecars(), c.args.watch(), c.args.text("id"));
    return Outcome::null();
}

// Takes the same state as file_keep: the open files, their bases and the watch. Null means the
// check had nothing to report as a failure.
Outcome file_check(Call& c) {
    return answer_done(file_check_body(c.args.files(), c.args.bases(), c.args.watch(), c.args.text("id")));
}

Outcome file_keep(Call& c) {
    return answer_done(file_keep_body(c.args.files(), c.args.bases(), c.args.watch(), c.args.text("id")));
}

// Markdown: the document is looked up first; its failure is the answer.
Outcome markdown_render_cmd(Call& c) {
    Result<FileRef> doc = lookup_open_file(c.args.files(), c.args.text("id"));
    if (!doc) return Outcome::error(doc.error());
    return answer_with(markdown_render(*doc), markdown_rendered_json);
}

Outcome markdown_picture_cmd(Call& c) {
    Result<FileRef> doc = lookup_open_file(c.args.files(), c.args.text("id"));
    if (!doc) return Outcome::error(doc.error());
    Result<std::string> r = markdown_picture(*doc, c.args.text("path"));
    // A picture goes out as bytes, in line with its row's R, while a failure is still an error
    // text. The path is resolved against the looked-up document, so an id that is not open fails
    // before the path is read.
    return r ? Outcome::bytes(std::move(*r)) : Outcome::error(r.error());
}

Outcome markdown_open_linked_cmd(Call& c) {
    Result<FileRef> doc = lookup_open_file(c.args.files(), c.args.text("id"));
    if (!doc) return Outcome::error(doc.error());
    // The open files are passed a second time, next to the document found in them, because the
    // linked file is opened from here and not only read.
    return answer_with(markdown_open_linked(c.args.files(), *doc, c.args.text("path")), chosen_json_bytes);
}

// Book annotation side-cars.
Outcome book_annotations_read_cmd(Call& c) {
    return answer_with(book_annotations_read(c.args.files(), c.args.sidecars(), c.args.text("id")),
                       serialize_annotations_read);
}

Outcome book_annotations_write_cmd(Call& c) {
    return answer_done(book_annotations_write(c.args.sidecars(), c.args.text("id"), c.args.text("json")));
}

Outcome book_annotations_export_cmd(Call& c) {
    // Three endings are kept apart: a failure, success without a value, and success with a text.
    // The first star below opens the Result and the second the optional, so the Result has to be
    // checked first.
    Result<std::optional<std::string>> r =
        book_annotations_export(c.app, c.args.sidecars(), c.args.text("id"), c.args.text("json"));
    if (!r) return Outcome::error(r.error());
    // Outcome::json expects finished JSON, so the text is quoted and escaped first; a bare file
    // name would not parse. An empty optional becomes null rather than an error.
    return *r ? Outcome::json(shell::json_string(**r)) : Outcome::null();
}

// The recent list and revealing a file.
Outcome recent_pdfs_cmd(Call& c) { return Outcome::json(recent_pdfs_body(c.app)); }

Outcome open_recent_pdf_cmd(Call& c) {
    // Recent rows are addressed by "key", open documents by "id". The answer is written by the
    // same function as pick_pdfs, so the page can treat a reopened file like a picked one.
    return answer_with(open_recent_row(c.app, c.args.files(), c.args.text("key")), choice_json_bytes);
}

Outcome locate_recent_pdf_cmd(Call& c) {
    return answer_with(locate_recent_pdf_body(c.app, c.args.files(), c.args.text("key")), choice_json_bytes);
}

// Names one row by its key, while clear_recent_pdfs_cmd below takes no argument and empties the
// list.
Outcome forget_recent_pdf_cmd(Call& c) { return answer_done(forget_recent_pdf_body(c.app, c.args.text("key"))); }

Outcome clear_recent_pdfs_cmd(Call& c) { return answer_done(clear_recent_pdfs_body(c.app)); }

Outcome reveal_in_folder_cmd(Call& c) { return answer_done(reveal_in_folder_body(c.args.files(), c.args.text("id"))); }

// Saving and recovery drafts.
Outcome save_pdf(Call& c) {
    // The request body is the document itself, so the id and the optional length cannot travel
    // inside it and come from headers instead. args.text() and args.optional_length() read those
    // by their header names. The body is passed as a view, so the bytes are not copied on the way.
    return answer_with(save_pdf_body(c.args.files(), c.args.bases(), c.args.watch(), c.args.text("tomel-id"),
                                     c.args.body().view(), identity_for_save(c.app, "Tomel"), content_provider(),
                                     c.args.optional_length("tomel-update-after")),
                       serialize_save_result);
}

Outcome save_copy(Call& c) {
    // Like save_pdf, the bytes are the request body and the name comes from a header. No id is
    // passed, so the copy is not tied to an open document here.
    return answer_with(save_copy_body(c.app, c.args.text("tomel-name"), c.args.body().view(), identity_for_save(c.app, "Tomel")),
                       serialize_copy_answer);
}

Outcome save_copy_unchanged(Call& c) {
    // Takes no bytes from the page: the id names the open document to copy. Its arguments are
    // therefore ordinary ones, "id" and "name", and not headers as in save_copy.
    return answer_with(save_copy_unchanged_body(c.app, c.args.files(), c.args.text("id"), c.args.text("name")),
                       serialize_copy_answer);
}

Outcome write_recovery_cmd(Call& c) {
    // The draft arrives as a text argument, unlike the document bytes of save_pdf, so it shares
    // the arguments with the id.
    return answer_done(write_recovery(c.args.files(), c.args.bases(), c.args.text("id"), c.args.text("draft")));
}

Outcome list_recoveries_cmd(Call&) { return answer_with(list_recoveries(), serialize_recovery_rows); }

Outcome restore_recovery_cmd(Call& c) {
    return answer_with(restore_recovery(c.args.files(), c.args.text("key")), serialize_restored_draft);
}

Outcome discard_recovery_cmd(Call& c) {
    // Either argument may be absent: a draft can be named by its open document or by its key from
    // the list. Both are passed on as they are and the choice between them is left to
    // discard_recovery.
    return answer_done(discard_recovery(c.args.files(), c.args.optional_text("id"), c.args.optional_text("key")));
}

// The certificate store and trusted signers.
Outcome cert_list_cmd(Call& c) {
    // The body function returns JSON that is already written, so the text is passed through as it
    // stands; quoting it with json_string would turn the list into one long string.
    Result<std::string> r = cert_list_body(c.args.certs());
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome cert_delete_cmd(Call& c) { return answer_done(cert_delete_body(c.args.certs(), c.args.text("id"))); }

Outcome cert_pick_cmd(Call& c) {
    Result<std::optional<PickedFile>> r = cert_pick_body(c.app, c.args.pending());
    if (!r) return Outcome::error(r.error());
    // Success without a file is null, so the page can tell a pick that gave nothing from one that
    // failed.
    if (!*r) return Outcome::null();
    // serialize_picked_file appends to a string instead of returning one, which is why answer_with
    // cannot be used here.
    std::string out;
    serialize_picked_file(out, **r);
    return Outcome::json(std::move(out));
}

Outcome cert_import_cmd(Call& c) {
    // The file itself is not among the arguments: a token stands for it, together with the pending
    // state that cert_pick_cmd is given too. Picking therefore comes before importing.
    return answer_with(cert_import_body(c.args.certs(), c.args.pending(), c.args.text("token"), c.args.text("password"),
                                        c.args.yes_no("remember")),
                       cert_info_json);
}

Outcome cert_create_cmd(Call& c) {
    // The row declares no kCerts, so the store is found in the application state. The pointer is
    // dereferenced at once, so Certs has to be registered there before commands run. The name and
    // other details come as one "identity" argument.
    Result<std::string> r = cert_create_body(*c.app.state.find<Certs>(), c.args.identity(), c.args.text("password"),
                                             c.args.yes_no("remember"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome cert_unlock_cmd(Call& c) {
    // The answer is the text the body wrote, as in cert_lock_cmd, so both give the page something
    // to show without a further call.
    Result<std::string> r =
        cert_unlock_body(c.args.certs(), c.args.text("id"), c.args.text("password"), c.args.yes_no("remember"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome cert_lock_cmd(Call& c) {
    Result<std::string> r = cert_lock_body(c.args.certs(), c.args.text("id"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome cert_export_cmd(Call& c) {
    // Two passwords with different roles: "password" is optional and stays an empty optional when
    // absent, while "exportPassword" is required and is wrapped in SecretText. Their order in the
    // call matters, as does that of the id and the name.
    Result<std::string> r =
        cert_export_body(c.app, *c.app.state.find<Certs>(), c.args.text("id"), c.args.optional_text("password"),
                         SecretText(c.args.text("exportPassword")), c.args.text("name"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome cert_export_public_cmd(Call& c) {
    // Needs no password, unlike cert_export_cmd, since only the public part leaves the store.
    Result<std::string> r = cert_export_public_body(c.app, *c.app.state.find<Certs>(), c.args.text("id"), c.args.text("name"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome signers_trusted_cmd(Call& c) {
    Result<std::string> r = signers_trusted_body(c.args.certs());
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

Outcome signer_trust_cmd(Call& c) { return answer_done(signer_trust_body(c.args.certs(), c.args.text("certificate"))); }

Outcome signer_untrust_cmd(Call& c) {
    // Trust is given with a whole certificate but taken back with its fingerprint, so the two
    // commands do not accept each other's argument.
    return answer_done(signer_untrust_body(c.args.certs(), c.args.text("fingerprint")));
}

// Signature checking: the window's files and the certificate store are
// taken from the state, as the command's arguments name only the document.
Outcome signatures_check_cmd(Call& c) {
    // Both lookups are dereferenced directly, so Files and Certs have to be in the application
    // state before this command can run.
    Result<std::string> r = signatures_check_body(*c.app.state.find<Files>(), *c.app.state.find<Certs>(), c.args.text("id"));
    return r ? Outcome::json(*r) : Outcome::error(r.error());
}

// About, the default application and the update gate.
Outcome about_info_cmd(Call&) { return Outcome::json(about_info_answer()); }

// Asks about the same desktop id that make_default_app_cmd sets, so the two answers speak of the
// same application.
Outcome default_app_status_cmd(Call&) { return Outcome::json(default_app_status_json(default_app_status(own_desktop_id()))); }

Outcome make_default_app_cmd(Call&) {
    // On success the answer has the same form as default_app_status, so the page can show the new
    // status without asking again.
    Expected<DefaultAppStatus> s = make_default_app(own_desktop_id());
    return s ? Outcome::json(default_app_status_json(*s)) : Outcome::error(s.error());
}

// Outcome::json takes text, hence the words "true" and "false" in place of a bool.
Outcome package_managed_cmd(Call&) { return Outcome::json(is_package_managed() ? "true" : "false"); }

// No signed in-place installer exists for this desktop: updates are offered as downloads.
Outcome answer_false(Call&) { return Outcome::json("false"); }

// Account sign-in and the author name in documents.
Outcome begin_sign_in_cmd(Call& c) { return begin_sign_in_body(c.args.sign_in()); }
// Waits for the sign-in named by "signInState", so its row puts it on the blocking pool.
// cancel_sign_in runs at once instead: it has to get through while this call is still waiting. The
// three sign-in commands share the state behind c.args.sign_in().
Outcome await_sign_in_cmd(Call& c) { return await_sign_in_body(c.args.sign_in(), c.args.text("signInState")); }
Outcome cancel_sign_in_cmd(Call& c) { return cancel_sign_in_body(c.args.sign_in()); }
Outcome account_exchange_cmd(Call& c) {
    return account_exchange_body(c.app, c.args.text("code"), c.args.text("verifier"));
}
Outcome account_whoami_cmd(Call& c) { return account_whoami_body(c.app); }
Outcome account_destinations_cmd(Call& c) { return account_destinations_body(c.app); }
Outcome account_sign_out_cmd(Call& c) { return account_sign_out_body(c.app); }
// Signature sync: status, run and switches.
Outcome json_or_error(const Result<std::string>& r) { return r ? Outcome::json(*r) : Outcome::error(r.error()); }
// json_or_error is for bodies that return finished JSON. A body that returns only a possible
// failure goes through answer_done, as sync_turn_off_cmd does.
Outcome sync_status_cmd(Call& c) { return json_or_error(sync_status_body(c.app, c.args.yes_no("check"))); }
Outcome sync_run_cmd(Call& c) { return json_or_error(sync_run_body(c.app, c.args.json("appearances"))); }
Outcome sync_turn_off_cmd(Call& c) { return answer_done(sync_turn_off_body(c.app, c.args.yes_no("deleteAccountCopy"))); }
// Needs no application state, only the item's name and the switch; cert_sync_set_cmd below also
// takes c.app.
Outcome sync_style_set_cmd(Call& c) { return answer_done(sync_style_set_body(c.args.text("item"), c.args.yes_no("on"))); }
Outcome cert_sync_set_cmd(Call& c) { return answer_done(cert_sync_set_body(c.app, c.args.text("id"), c.args.yes_no("on"))); }
Outcome sync_setup_cmd(Call& c) {
    // The last two arguments are both booleans, so exchanging "recovery" and "rememberKey" would
    // still compile and silently change the meaning. The same order is used in sync_unlock_cmd.
    return json_or_error(sync_setup_body(c.app, c.args.text("passphrase"), c.args.yes_no("recovery"), c.args.yes_no("rememberKey")));
}
Outcome sync_unlock_cmd(Call& c) {
    return json_or_error(sync_unlock_body(c.app, c.args.text("secret"), c.args.yes_no("recovery"), c.args.yes_no("rememberKey")));
}
Outcome sync_unlock_old_cmd(Call& c) { return json_or_error(sync_unlock_old_body(c.app, c.args.text("passphrase"))); }
Outcome sync_lock_cmd(Call& c) {
    // Locking reports no failure, so the answer is null in every case.
    lock_sync(c.app);
    return Outcome::null();
}
Outcome sync_change_passphrase_cmd(Call& c) {
    return answer_done(sync_change_passphrase_body(c.app, c.args.text("passphrase")));
}
Outcome sync_new_recovery_cmd(Call& c) { return json_or_error(sync_new_recovery_body(c.app)); }
Outcome name_in_documents_get_cmd(Call&) { return Outcome::json(name_in_documents_get() ? "true" : "false"); }
Outcome name_in_documents_set_cmd(Call& c) { return answer_done(name_in_documents_set(c.args.yes_no("on"))); }
Outcome name_in_documents_preview_cmd(Call& c) {
    std::optional<std::string> name = name_in_documents_preview(c.app);
    // No name to show is null, which differs from an empty JSON string. A name is escaped first,
    // as it may hold quotes.
    return name ? Outcome::json(shell::json_string(*name)) : Outcome::null();
}

// Signing: the key unlocked and parked, then the document signed and saved.
Outcome sign_prepare_cmd(Call& c) {
    // Signing takes two calls. This one answers with a text, quoted here as a JSON string; the
    // "tomel-token" that sign_pdf_cmd reads is how the second call refers to what was parked in
    // the pending state.
    Result<std::string> r = sign_prepare_body(c.args.certs(), c.args.pending(), c.args.prepare());
    return r ? Outcome::json(shell::json_string(*r)) : Outcome::error(r.error());
}

Outcome sign_pdf_cmd(Call& c) {
    // The id and the token come from headers because the request body is the document to sign.
    // Files and Pending are found in the application state and dereferenced directly, so both must
    // be registered before this runs.
    Result<std::optional<SignedCopy>> r =
        sign_pdf_body(c.app, *c.app.state.find<Files>(), *c.app.state.find<Pending>(), c.args.text("tomel-id"),
                      c.args.text("tomel-token"), c.args.body().view());
    if (!r) return Outcome::error(r.error());
    // Success without a signed copy is null and not an error, so the page must be ready for an
    // answer that has no file in it.
    if (!*r) return Outcome::null();
    std::string out;
    serialize_signed_copy(out, **r);
    return Outcome::json(std::move(out));
}

// Position gives these their meaning, not the letter: in a row the first flag is dialog and the
// second blocking. D and B are both true, so {"x", W::Task, B, _, ...} would compile and mark a
// dialog. For example, cert_import has _, B and runs on the blocking pool without a dialog, while
// sign_pdf has D, B and is both.
constexpr bool D = true;   // dialog
constexpr bool B = true;   // blocking pool
constexpr bool _ = false;

// Each row fills a CommandEntry in the order of its members. Every row that sets D or B is a
// W::Task row, as waiting for a dialog or for blocking work would hold up the command thread; a
// new row should keep to that. Parameters stand in the order in which they are read. A row may
// list more than its adapter uses: book_annotations_write declares kApp, which its adapter does
// not touch.
std::vector<CommandEntry> make_table() {
    using W = Way;
    // The answer kind must agree with what the adapter returns on success. R belongs to read_range
    // and markdown_picture, the two that answer with Outcome::bytes; the other rows are J, and
    // null counts as JSON.
    constexpr AnswerKind J = AnswerKind::Json, R = AnswerKind::Bytes;
    // Shared by save_pdf and save_copy, so both read the request body by the same rule. sign_pdf
    // uses a kind of its own for its body.
    const Param save_body{Kind::SaveBody, "body"};
    return {
        // Application core and window shell.
        {"get_setting", W::AtOnce, _, _, J, {kApp, text("key")}, get_setting},
        {"set_setting", W::AtOnce, _, _, J, {kApp, text("key"), json_value("value")}, set_setting},
        {"open_in_browser", W::AtOnce, _, _, J, {text("url")}, open_in_browser},
        {"titlebar_appearance", W::AtOnce, _, _, J, {}, titlebar_appearance},
        {"titlebar_default", W::AtOnce, _, _, J, {}, answer_true},
        {"titlebar_install", W::AtOnce, _, _, J, {}, titlebar_install},
        {"titlebar_set_max_button", W::Inline, _, _, J,
         {kWindow, number("x"), number("y"), number("width"), number("height")}, titlebar_set_max_button},
        {"titlebar_max_hovered", W::Inline, _, _, J, {}, titlebar_max_hovered},
        {"phone_insets", W::Inline, _, _, J, {}, phone_insets},
        // Documents.
        {"launch_pdfs", W::Inline, _, _, J, {kFiles}, launch_pdfs},
        {"pick_pdfs", W::Task, D, _, J, {kApp, kFiles}, pick_pdfs},
        {"open_document", W::Inline, _, _, J, {kApp, kFiles, kBases, kWatch, text("id")}, open_document},
        {"read_range", W::Inline, _, _, R, {kFiles, text("id"), unsigned_int("start"), unsigned_int("length")}, read_range},
        {"record_shown", W::Inline, _, _, J, {kApp, kFiles, text("id")}, record_shown},
        {"close_pdf", W::AtOnce, _, _, J, {kFiles, kSidecars, kWatch, text("id")}, close_pdf},
        {"recent_pdfs", W::AtOnce, _, _, J, {kApp}, recent_pdfs_cmd},
        {"open_recent_pdf", W::AtOnce, _, _, J, {kApp, kFiles, text("key")}, open_recent_pdf_cmd},
        {"locate_recent_pdf", W::Task, D, _, J, {kApp, kFiles, text("key")}, locate_recent_pdf_cmd},
        {"forget_recent_pdf", W::Inline, _, _, J, {kApp, text("key")}, forget_recent_pdf_cmd},
        {"clear_recent_pdfs", W::AtOnce, _, _, J, {kApp}, clear_recent_pdfs_cmd},
        {"reveal_in_folder", W::AtOnce, _, _, J, {kFiles, text("id")}, reveal_in_folder_cmd},
        {"markdown_render", W::Inline, _, _, J, {kFiles, text("id")}, markdown_render_cmd},
        {"markdown_picture", W::Inline, _, _, R, {kFiles, text("id"), text("path")}, markdown_picture_cmd},
        {"markdown_open_linked", W::Inline, _, _, J, {kFiles, text("id"), text("path")}, markdown_open_linked_cmd},
        {"book_annotations_read", W::Task, _, _, J, {kApp, kFiles, kSidecars, text("id")},
         book_annotations_read_cmd},
        {"book_annotations_write", W::Inline, _, _, J, {kApp, kSidecars, text("id"), text("json")},
         book_annotations_write_cmd},
        {"book_annotations_export", W::Task, D, _, J, {kApp, kSidecars, text("id"), text("json")},
         book_annotations_export_cmd},
        // Editing and saving.
        {"save_pdf", W::Inline, _, _, J, {kApp, kFiles, kBases, kWatch, {Kind::SaveHeader, "tomel-id"},
                                                        {Kind::LengthHeader, "tomel-update-after"}, save_body}, save_pdf},
        {"save_copy", W::Task, D, _, J, {kApp, {Kind::NameHeader, "tomel-name"}, save_body}, save_copy},
        {"save_copy_unchanged", W::Task, D, _, J, {kApp, kFiles, text("id"), text("name")}, save_copy_unchanged},
        {"write_recovery", W::Inline, _, _, J, {kApp, kFiles, kBases, text("id"), text("draft")}, write_recovery_cmd},
        {"list_recoveries", W::AtOnce, _, _, J, {kApp}, list_recoveries_cmd},
        {"restore_recovery", W::AtOnce, _, _, J, {kApp, kFiles, text("key")}, restore_recovery_cmd},
        {"discard_recovery", W::AtOnce, _, _, J, {kApp, kFiles, optional_text("id"), optional_text("key")},
         discard_recovery_cmd},
        {"file_check", W::AtOnce, _, _, J, {kApp, kFiles, kBases, kWatch, text("id")}, file_check},
        {"file_keep", W::AtOnce, _, _, J, {kFiles, kBases, kWatch, text("id")}, file_keep},
        // Certificates and trust.
        {"cert_list", W::AtOnce, _, _, J, {kApp, kCerts}, cert_list_cmd},
        {"cert_import", W::Task, _, B, J,
         {kApp, kCerts, kPending, text("token"), password("password"), yes_no("remember")}, cert_import_cmd},
        {"cert_pick", W::Task, D, _, J, {kApp, kPending}, cert_pick_cmd},
        {"cert_create", W::Task, _, B, J,
         {kApp, {Kind::Identity, "identity"}, password("password"), yes_no("remember")}, cert_create_cmd},
        {"cert_export", W::Task, D, _, J,
         {kApp, text("id"), optional_password("password"), password("exportPassword"), text("name")}, cert_export_cmd},
        {"cert_export_public", W::Task, D, _, J, {kApp, text("id"), text("name")}, cert_export_public_cmd},
        {"cert_delete", W::AtOnce, _, _, J, {kApp, kCerts, text("id")}, cert_delete_cmd},
        {"cert_lock", W::AtOnce, _, _, J, {kApp, kCerts, text("id")}, cert_lock_cmd},
        {"cert_unlock", W::AtOnce, _, _, J, {kApp, kCerts, text("id"), password("password"), yes_no("remember")},
         cert_unlock_cmd},
        {"signers_trusted", W::AtOnce, _, _, J, {kApp, kCerts}, signers_trusted_cmd},
        {"signer_trust", W::AtOnce, _, _, J, {kApp, kCerts, text("certificate")}, signer_trust_cmd},
        {"signer_untrust", W::AtOnce, _, _, J, {kApp, kCerts, text("fingerprint")}, signer_untrust_cmd},
        // PDF signing and signature checking.
        {"sign_prepare", W::AtOnce, _, _, J, {kApp, kCerts, kPending, {Kind::Prepare, "prepare", true}}, sign_prepare_cmd},
        {"sign_pdf", W::Task, D, B, J,
         {kApp, {Kind::CallHeader, "tomel-id"}, {Kind::CallHeader, "tomel-token"}, {Kind::SignBody, "body"}}, sign_pdf_cmd},
        {"signatures_check", W::Task, _, B, J, {kApp, text("id")}, signatures_check_cmd},
        // Account sign-in and signature sync.
        {"begin_sign_in", W::Task, _, _, J, {kState}, begin_sign_in_cmd},
        {"await_sign_in", W::Task, _, B, J, {kState, text("signInState")}, await_sign_in_cmd},
        {"cancel_sign_in", W::AtOnce, _, _, J, {kState}, cancel_sign_in_cmd},
        {"account_exchange", W::Task, _, B, J, {kApp, text("code"), text("verifier")}, account_exchange_cmd},
        {"account_whoami", W::Task, _, B, J, {kApp}, account_whoami_cmd},
        {"account_destinations", W::Task, _, B, J, {kApp}, account_destinations_cmd},
        {"account_sign_out", W::Task, _, B, J, {kApp}, account_sign_out_cmd},
        {"name_in_documents_get", W::Inline, _, _, J, {}, name_in_documents_get_cmd},
        {"name_in_documents_set", W::AtOnce, _, _, J, {yes_no("on")}, name_in_documents_set_cmd},
        {"name_in_documents_preview", W::Inline, _, _, J, {kApp}, name_in_documents_preview_cmd},
        {"sync_status", W::Task, _, B, J, {kApp, yes_no("check")}, sync_status_cmd},
        {"sync_setup", W::Task, _, B, J, {kApp, text("passphrase"), yes_no("recovery"), yes_no("rememberKey")}, sync_setup_cmd},
        {"sync_unlock", W::Task, _, B, J, {kApp, text("secret"), yes_no("recovery"), yes_no("rememberKey")}, sync_unlock_cmd},
        {"sync_unlock_old", W::Task, _, B, J, {kApp, text("passphrase")}, sync_unlock_old_cmd},
        {"sync_lock", W::AtOnce, _, _, J, {kApp}, sync_lock_cmd},
        {"sync_run", W::Task, _, B, J, {kApp, array("appearances")}, sync_run_cmd},
        {"sync_turn_off", W::Task, _, B, J, {kApp, yes_no("deleteAccountCopy")}, sync_turn_off_cmd},
        {"sync_change_passphrase", W::Task, _, B, J, {kApp, text("passphrase")}, sync_change_passphrase_cmd},
        {"sync_new_recovery", W::Task, _, B, J, {kApp}, sync_new_recovery_cmd},
        {"cert_sync_set", W::AtOnce, _, _, J, {kApp, text("id"), yes_no("on")}, cert_sync_set_cmd},
        {"sync_style_set", W::AtOnce, _, _, J, {text("item"), yes_no("on")}, sync_style_set_cmd},
        // Settings, properties, printing, about and updates.
        {"about_info", W::AtOnce, _, _, J, {kApp}, about_info_cmd},
        {"default_app_status", W::Inline, _, _, J, {}, default_app_status_cmd},
        {"make_default_app", W::AtOnce, _, _, J, {}, make_default_app_cmd},
        {"package_managed", W::AtOnce, _, _, J, {}, package_managed_cmd},
        {"can_update_in_place", W::AtOnce, _, _, J, {}, answer_false},
    };
}

}  // namespace

Outcome not_available(std::string_view name) {
    // The name is a view, which cannot be joined to a literal with +, so it is copied into a
    // string first.
    return Outcome::error(std::string(name) + " is not available in this build yet");
}

const std::vector<CommandEntry>& command_table() {
    // Built on the first call and not changed afterwards; the language makes that first call safe
    // from several threads. The entries keep their addresses for the rest of the run, which
    // find_command depends on.
    static const std::vector<CommandEntry> table = make_table();
    return table;
}

const CommandEntry* find_command(std::string_view name) {
    // Also built once, on the first lookup. The map holds views of the names and pointers to the
    // entries in command_table's vector, so that vector must never grow or be reordered after this
    // point.
    static const std::unordered_map<std::string_view, const CommandEntry*> by_name = [] {
        std::unordered_map<std::string_view, const CommandEntry*> m;
        // emplace keeps the first entry for a name. If two rows had the same name, the later one
        // would be unreachable without any error, so names have to be unique.
        for (const CommandEntry& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = by_name.find(name);
    // An unknown name gives a null pointer, which the caller has to check before using the entry.
    return it == by_name.end() ? nullptr : it->second;
}

}  // namespace tomel
