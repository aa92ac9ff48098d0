// The command table against its written form: every name, its way, its
// arguments in reading order and their kinds, driven through the dispatcher.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "command_harness.h"
#include "about/about_info.h"
#include "about/default_app.h"
#include "start/table.h"
#include "settings/settings_cmds.h"
#include "save/identity.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

// name, way ("once", "inline", "task", "task dialog", "task blocking", "task dialog blocking"),
// arguments in reading order (state objects and handles bare, page members as key:kind).
struct Written {
    // Names have to be unique in kWritten: the first test compares the number of rows and then
    // looks up each name, so a name written twice could hide a command that has no row.
    const char* name;
    // Read by substring: "dialog" and "blocking" may stand together after "task", and each sets
    // its own flag in the expected entry.
    const char* way;
    // Reading order is part of what is tested: a call that lacks several arguments must name the
    // first of them.
    const char* args;
};

// Row order matters to the test that runs every body, since the rows share one harness.
// name_in_documents_get, for instance, expects "true" and comes before the row that sets the
// value, and begin_sign_in is cancelled before await_sign_in asks for a sign-in that was never
// started.
const Written kWritten[] = {
    {"get_setting", "once", "app key:text"},
    {"set_setting", "once", "app key:text value:json"},
    {"open_in_browser", "once", "url:text"},
    {"titlebar_appearance", "once", ""},
    {"titlebar_default", "once", ""},
    {"titlebar_install", "once", ""},
    {"titlebar_set_max_button", "inline", "window x:number y:number width:number height:number"},
    {"titlebar_max_hovered", "inline", ""},
    {"phone_insets", "inline", ""},
    {"launch_pdfs", "inline", "files"},
    {"pick_pdfs", "task dialog", "app files"},
    {"open_document", "inline", "app files bases watch id:text"},
    {"read_range", "inline", "files id:text start:unsigned length:unsigned"},
    {"record_shown", "inline", "app files id:text"},
    {"close_pdf", "once", "files sidecars watch id:text"},
    {"recent_pdfs", "once", "app"},
    {"open_recent_pdf", "once", "app files key:text"},
    {"locate_recent_pdf", "task dialog", "app files key:text"},
    {"forget_recent_pdf", "inline", "app key:text"},
    {"clear_recent_pdfs", "once", "app"},
    {"reveal_in_folder", "once", "files id:text"},
    {"markdown_render", "inline", "files id:text"},
    {"markdown_picture", "inline", "files id:text path:text"},
    {"markdown_open_linked", "inline", "files id:text path:text"},
    {"book_annotations_read", "task", "app files sidecars id:text"},
    {"book_annotations_write", "inline", "app sidecars id:text json:text"},
    {"book_annotations_export", "task dialog", "app sidecars id:text json:text"},
    {"save_pdf", "inline", "app files bases watch"},
    {"save_copy", "task dialog", "app"},
    {"save_copy_unchanged", "task dialog", "app files id:text name:text"},
    {"write_recovery", "inline", "app files bases id:text draft:text"},
    {"list_recoveries", "once", "app"},
    {"restore_recovery", "once", "app files key:text"},
    {"discard_recovery", "once", "app files id:optional key:optional"},
    {"file_check", "once", "app files bases watch id:text"},
    {"file_keep", "once", "files bases watch id:text"},
    {"cert_list", "once", "app certs"},
    {"cert_import", "task blocking", "app certs pending token:text password:text remember:yesno"},
    {"cert_pick", "task dialog", "app pending"},
    {"cert_create", "task blocking", "app identity:identity password:text remember:yesno"},
    {"cert_export", "task dialog", "app id:text password:optional exportPassword:text name:text"},
    {"cert_export_public", "task dialog", "app id:text name:text"},
    {"cert_delete", "once", "app certs id:text"},
    {"cert_lock", "once", "app certs id:text"},
    {"cert_unlock", "once", "app certs id:text password:text remember:yesno"},
    {"signers_trusted", "once", "app certs"},
    {"signer_trust", "once", "app certs certificate:text"},
    {"signer_untrust", "once", "app certs fingerprint:text"},
    {"sign_prepare", "once", "app certs pending prepare:prepare"},
    {"sign_pdf", "task dialog blocking", "app"},
    {"signatures_check", "task blocking", "app id:text"},
    {"begin_sign_in", "task", "state"},
    {"await_sign_in", "task blocking", "state signInState:text"},
    {"cancel_sign_in", "once", "state"},
    {"account_exchange", "task blocking", "app code:text verifier:text"},
    {"account_whoami", "task blocking", "app"},
    {"account_destinations", "task blocking", "app"},
    {"account_sign_out", "task blocking", "app"},
    {"name_in_documents_get", "inline", ""},
    {"name_in_documents_set", "once", "on:yesno"},
    {"name_in_documents_preview", "inline", "app"},
    {"sync_status", "task blocking", "app check:yesno"},
    {"sync_setup", "task blocking", "app passphrase:text recovery:yesno rememberKey:yesno"},
    {"sync_unlock", "task blocking", "app secret:text recovery:yesno rememberKey:yesno"},
    {"sync_unlock_old", "task blocking", "app passphrase:text"},
    {"sync_lock", "once", "app"},
    {"sync_run", "task blocking", "app appearances:array"},
    {"sync_turn_off", "task blocking", "app deleteAccountCopy:yesno"},
    {"sync_change_passphrase", "task blocking", "app passphrase:text"},
    {"sync_new_recovery", "task blocking", "app"},
    {"cert_sync_set", "once", "app id:text on:yesno"},
    {"sync_style_set", "once", "item:text on:yesno"},
    {"about_info", "once", "app"},
    {"default_app_status", "inline", ""},
    {"make_default_app", "once", ""},
    {"package_managed", "once", ""},
    {"can_update_in_place", "once", ""},
};

// One word of Written::args taken apart. Page arguments have a kind, which picks their sample
// values in good_value and bad_value.
struct Arg {
    std::string key, kind;  // kind empty: supplied by the native side
};

// Splits on blanks, then on the first colon: "files id:text" gives {"files", ""} and {"id",
// "text"}. An empty text gives no arguments at all.
std::vector<Arg> args_of(const Written& w) {
    std::vector<Arg> out;
    std::istringstream in(w.args);
    std::string word;
    while (in >> word) {
        auto colon = word.find(':');
        if (colon == std::string::npos)
            out.push_back({word, ""});
        else
            out.push_back({word.substr(0, colon), word.substr(colon + 1)});
    }
    return out;
}

// Values that pass the readers but mostly stop the body early: "t" is no issued id, no certificate
// and too short for a password, so commands answer with a known refusal instead of changing
// anything. An unknown kind makes at() throw, so a new kind in kWritten needs an entry here.
json good_value(const std::string& kind) {
    static const std::map<std::string, json> values = {
        {"text", "t"},     {"optional", "t"}, {"yesno", true}, {"number", 1.5},
        {"unsigned", 3},   {"json", {{"a", 1}}}, {"array", json::array()},
        {"identity", {{"name", "Ann"}, {"validFrom", "2025-01-01"}, {"validUntil", "2027-01-01"}, {"keyType", "p256"}}},
        {"prepare", {{"request", json::object()}, {"certificate", "c"}, {"name", "signed.pdf"}}},
    };
    return values.at(kind);
}

// A value of the wrong type for the kind, or nothing where no such value exists: "json" takes any
// value, so it has no entry and the caller skips the check.
std::optional<json> bad_value(const std::string& kind) {
    static const std::map<std::string, json> values = {
        {"text", 5},         {"optional", 5},       {"yesno", "yes"},  {"number", "1"},
        {"unsigned", -1},    {"array", json::object()}, {"identity", 5}, {"prepare", json::array()},
    };
    auto it = values.find(kind);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The text for an absent argument names the command twice and the key twice, and every kind shares
// it. Optional arguments never produce it.
std::string missing_key(const std::string& key, const std::string& command) {
    return err("invalid args `" + key + "` for command `" + command + "`: command " + command +
               " missing required key " + key);
}

// What a command answers once its arguments are read, with good values.
std::string expected_body(const std::string& name) {
    // These answers hold for the values of good_value and the headers of the calling test, in a
    // harness without dialogs and with empty data folders. Changing a sample value there can
    // change which refusal a command reaches first.
    if (name == "titlebar_default") return "true";
    // About, the default application and the update gate answer as their modules do here.
    if (name == "can_update_in_place") return "false";
    // Worked out at the time of the check instead of written down, because the answer depends on
    // the build and the machine the test runs on. The same goes for package_managed and
    // default_app_status below.
    if (name == "about_info") return about_info_answer();
    if (name == "package_managed") return is_package_managed() ? "true" : "false";
    if (name == "default_app_status") return default_app_status_json(default_app_status(own_desktop_id()));
    if (name == "make_default_app") {
        // expected_body is called after the command has answered. The status is read afresh and
        // its current entry and default flag are then set by hand to what a successful change must
        // report, so a change that did not take effect cannot slip into the expected text. Without
        // an entry of its own the application has nothing to make the default, and the refusal is
        // expected instead.
        DefaultAppStatus st = default_app_status(own_desktop_id());
        if (!st.entry) return err("Tomel is not installed as an application yet, so it cannot be made the default.");
        st.current = st.entry;
        st.is_default = true;
        return default_app_status_json(st);
    }
    if (name == "phone_insets") return "null";
    // The title bar: a window outside the shell keeps the system's caption.
    if (name == "titlebar_appearance")
        return R"({"platform":"linux","style":"system","layout":":minimize,maximize,close","icons":{},"cornerRadius":0})";
    if (name == "titlebar_install")
        return err("This window opened with the system's title bar; the integrated one shows from the next start.");
    if (name == "titlebar_set_max_button") return "null";
    if (name == "titlebar_max_hovered") return "false";
    if (name == "get_setting" || name == "set_setting") return err("That setting is not available to the window.");
    if (name == "open_in_browser") return err("Only a secure web address can be opened");
    // Saving and drafts: the id "t" (or "i") was never issued, the harness has no dialogs.
    if (name == "save_pdf" || name == "save_copy_unchanged" || name == "write_recovery" || name == "discard_recovery")
        return err("that file was not chosen in this window");
    if (name == "markdown_render" || name == "markdown_picture" || name == "markdown_open_linked")
        return err("that file was not chosen in this window");
    if (name == "signatures_check") return err("that file was not chosen in this window");
    // With no dialog to answer, the channel that would bring the chosen place closes, and its
    // error is the answer. pick_pdfs and cert_pick end the same way, which also shows that they
    // got as far as the dialog.
    if (name == "save_copy") return err("receiving on a closed channel");
    // Signing: the certificate id "t" is no id, the token "t" was never issued.
    if (name == "sign_prepare") return err("There is no such certificate.");
    // The id "i" in the headers was never issued either, so this answer also fixes the order: the
    // token is looked at before the document's id.
    if (name == "sign_pdf") return err("Start signing again.");
    // Documents: the id "t" was never issued, the harness has no dialogs.
    if (name == "open_document" || name == "read_range" || name == "file_check" || name == "file_keep" ||
        name == "record_shown")
        return err("that file was not chosen in this window");
    // Closing an id that was never issued is no error, unlike revealing or reading one.
    if (name == "close_pdf") return "null";
    if (name == "pick_pdfs") return err("receiving on a closed channel");
    // The recent list in an empty data folder: no row has the key "t".
    if (name == "recent_pdfs") return "[]";
    if (name == "clear_recent_pdfs") return "null";
    // locate_recent_pdf is a dialog command, yet it does not answer with the closed channel: the
    // row is looked up first, and without one no dialog is asked for.
    if (name == "open_recent_pdf" || name == "locate_recent_pdf" || name == "forget_recent_pdf")
        return err("that file is not in the recent list");
    if (name == "reveal_in_folder") return err("that file was not chosen in this window");
    // Book annotations: "t" is no id that was read, and no JSON.
    if (name == "book_annotations_read") return err("that file was not chosen in this window");
    // Both the id and the JSON text are wrong in this call and in the export below, and the
    // answers show which is checked first: writing refuses the id, exporting refuses the text.
    if (name == "book_annotations_write") return err("that book's annotations were not read in this window");
    if (name == "book_annotations_export")
        return err("the annotations are not valid JSON ([json.exception.parse_error.101] parse error at line 1, "
                   "column 2: syntax error while parsing value - invalid literal; last read: 't')");
    if (name == "list_recoveries") return "[]";
    // Certificates in an empty data folder; "t" is no id, no base64.
    // Signature sync: signed out, sync off, no certificate "t".
    if (name == "sync_status")
        return R"({"signedIn":false,"account":"","on":false,"unlocked":false,"remembered":false,"lastRun":"","canRemember":true,"stranded":0,"damaged":""})";
    if (name == "sync_run")
        return R"({"state":"off","message":"","appearances":[],"status":{},"sent":0,"received":0,"removed":0,"copies":0,"certificatesChanged":false})";
    if (name == "sync_turn_off" || name == "sync_setup" || name == "sync_unlock")
        return err("signed-out:Sign in to Kestrune to sync your signatures.");
    if (name == "sync_unlock_old" || name == "sync_change_passphrase" || name == "sync_new_recovery")
        return err("locked:Unlock signature sync first.");
    if (name == "sync_lock") return "null";
    if (name == "cert_sync_set") return err("There is no such certificate.");
    if (name == "sync_style_set") return err("That is not an item of the account.");
    if (name == "cert_list" || name == "signers_trusted") return "[]";
    if (name == "cert_delete" || name == "cert_lock" || name == "cert_unlock") return err("There is no such certificate.");
    if (name == "cert_import") return err("Choose the file again.");
    if (name == "cert_pick") return err("receiving on a closed channel");
    if (name == "cert_create") return err("The password needs at least 8 characters.");
    // The export password "t" is refused before the unknown certificate id is noticed;
    // cert_export_public has no password to check and so reports the certificate.
    if (name == "cert_export") return err("The export password needs at least 8 characters.");
    if (name == "cert_export_public") return err("There is no such certificate.");
    if (name == "signer_trust") return err("That is not a certificate.");
    if (name == "signer_untrust") return "null";
    if (name == "restore_recovery") return err("no such draft");
    // The account: nothing started, no token, a site on a closed loopback port.
    if (name == "await_sign_in") return err("the sign-in was not started");
    if (name == "cancel_sign_in" || name == "account_sign_out" || name == "name_in_documents_set") return "null";
    if (name == "account_exchange") return err("Could not reach account.kestrune.example.");
    // An unreachable site is not an error for these two: they answer with status 0 and a null
    // body, where account_exchange above answers with an error text.
    if (name == "account_whoami" || name == "account_destinations") return R"({"status":0,"body":null})";
    if (name == "name_in_documents_get") return "true";
    if (name == "name_in_documents_preview") {
        // The name depends on the machine, so it is asked for here as well; a machine that yields
        // none gives null, not an empty string.
        std::optional<std::string> who = document_author_name(true, std::nullopt);
        return who ? json(*who).dump() : "null";
    }
    // Reached by a command that has no line above. Of the rows in kWritten that is true of
    // begin_sign_in and launch_pdfs, which the test treats separately, so a newly written command
    // needs its own line here or must answer with this text.
    return err(name + " is not available in this build yet");
}

// The name of the worker thread a command's body must run on. An empty result stands for "once"
// and "inline", which run on the caller's thread. "task dialog blocking" gives tomel-blocking,
// since "blocking" decides and "dialog" has no say in it.
std::string thread_for(const std::string& way) {
    if (way.rfind("task", 0) != 0) return "";
    return way.find("blocking") != std::string::npos ? "tomel-blocking" : "tomel-tasks";
}

}  // namespace

TEST(CommandTable, HoldsExactlyTheWrittenCommandsWithTheirWays) {
    // Equal sizes plus a successful lookup of every written name leave no room for an unwritten
    // command in the table. The assertion is fatal, so a mismatch is reported once instead of row
    // by row.
    ASSERT_EQ(command_table().size(), std::size(kWritten));
    for (const Written& w : kWritten) {
        const CommandEntry* entry = find_command(w.name);
        ASSERT_NE(entry, nullptr) << w.name;
        std::string way = w.way;
        // Any way that is neither "once" nor "inline" counts as a task here, so a misspelt way in
        // kWritten shows up as an expected Way::Task.
        Way expected = way == "once" ? Way::AtOnce : way == "inline" ? Way::Inline : Way::Task;
        EXPECT_EQ(entry->way, expected) << w.name;
        EXPECT_EQ(entry->dialog, way.find("dialog") != std::string::npos) << w.name;
        EXPECT_EQ(entry->blocking, way.find("blocking") != std::string::npos) << w.name;
        // These two hand back file content as bytes; a further command that does so has to be
        // added to this condition.
        bool raw = std::string(w.name) == "read_range" || std::string(w.name) == "markdown_picture";
        EXPECT_EQ(entry->answer, raw ? AnswerKind::Bytes : AnswerKind::Json) << w.name;
    }
}

TEST(CommandTable, OnlyTheExactNamesAreCommands) {
    Harness h;
    // Near misses of real names: other capitals, blanks at either end, a letter short or too many,
    // a trailing line break, and the empty name. Lookup must not trim, fold case or accept a
    // prefix.
    const char* others[] = {"file_watch", "file_unwatch", "Close_pdf", "CLOSE_PDF", "close_pdf ", " close_pdf",
                            "close_pd", "close_pdfs", "close", "", "sync_run\n", "name_in_documents_previews"};
    for (const char* name : others) {
        // An unknown name still gets an answer, which repeats the name as sent; `handled` is what
        // tells it apart from a command that ran and failed.
        Sent s = h.send(name);
        EXPECT_FALSE(s.handled) << name;
        EXPECT_EQ(error_of(s.wait().answer), err("Command " + std::string(name) + " not found"));
    }
    for (const Written& w : kWritten) {
        std::string upper = w.name;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        EXPECT_EQ(find_command(upper), nullptr) << upper;
        EXPECT_EQ(find_command(std::string(w.name) + " "), nullptr) << w.name;
        // Expects the name without its last letter to be unknown, which holds as long as no
        // command is named like another plus one letter. Adding such a pair would fail here
        // without any fault in the lookup.
        EXPECT_EQ(find_command(std::string(w.name).substr(0, std::strlen(w.name) - 1)), nullptr) << w.name;
    }
}

// Each page argument in turn: missing, then of the wrong type; then all good
// reaches the body on the thread of the command's way.
TEST(CommandTable, ArgumentsAreReadInOrderAndTheBodyRunsItsWay) {
    // list_recoveries reads the data folder: an empty one of this test's own.
    TempDir data_home("tomel-dispatch");
    EnvSaved saved("XDG_DATA_HOME");
    // Fatal on purpose: with an empty path the next line would set XDG_DATA_HOME to nothing, which
    // the XDG rules treat as unset, and the commands below would then work on the user's real
    // data. The config folder would become "/config".
    ASSERT_FALSE(data_home.path().empty());
    setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
    // make_default_app writes the user's mimeapps.list, and the settings go
    // there too: this test's own.
    EnvSaved config_home("XDG_CONFIG_HOME"), local("LOCALAPPDATA");
    setenv("XDG_CONFIG_HOME", (data_home.path() + "/config").c_str(), 1);
    unsetenv("LOCALAPPDATA");
    // Made after the environment is set, so that nothing the harness or its commands look up can
    // point at the user's own folders.
    Harness h;
    // Keeps the account commands on this machine: the connection is refused, which gives the
    // "Could not reach" text and the status 0 that expected_body counts on. It is set through the
    // app and not with set_setting, which refuses the window access to settings it may not change.
    ASSERT_EQ(set_setting_value(h.app, "accountSite", "http://127.0.0.1:1"), std::nullopt);
    for (const Written& w : kWritten) {
        std::string name = w.name;
        if (name == "launch_pdfs") continue;  // once per process: its own test
        // Grows by one good argument per round. For read_range the first call has no members and
        // must name `id`; then `id` is 5 and is refused by type; then `id` is "t" and the call
        // must name `start`, and so on to `length`.
        json body = json::object();
        for (const Arg& a : args_of(w)) {
            // Objects from the native side are not the page's to send, so there is nothing to
            // leave out or get wrong in the body.
            if (a.kind.empty()) continue;
            // An optional argument is not tried as missing, because its absence is no error and
            // the call would go on to the next argument or into the command's body.
            if (a.kind != "optional") EXPECT_EQ(error_of(h.call(name, body.dump())), missing_key(a.key, name)) << name;
            if (auto bad = bad_value(a.kind)) {
                // The wrong value goes into a copy, so `body` keeps nothing but good values for
                // the rounds that follow.
                json wrong = body;
                wrong[a.key] = *bad;
                std::string e = error_of(h.call(name, wrong.dump()));
                // Compared up to "expected ", since what follows differs by kind and is checked
                // word for word in the ArgumentReaders tests.
                EXPECT_EQ(e.rfind("\"invalid args `" + a.key + "` for command `" + name + "`: expected ", 0), 0u)
                    << name << " " << e;
            }
            // Added after both checks: added earlier, the call for the missing key would find it
            // present.
            body[a.key] = good_value(a.kind);
        }
        body["ignored"] = "extra members are ignored";
        // The three document-carrying commands take bytes and headers instead.
        bool raw = name == "save_pdf" || name == "save_copy" || name == "sign_pdf";
        // One set of headers serves all three raw commands, and the others are sent none. The id
        // and the token were never issued, so save_pdf and sign_pdf refuse before they use the
        // bytes.
        shell::Headers headers = {{"tomel-id", "i"}, {"tomel-token", "t"}, {"tomel-name", "n.pdf"}};
        // Uses send instead of call, because the checks below need to know on which thread the
        // answer came and whether it was there before send returned.
        Sent s = raw ? h.send(name, "%PDF-1.7", true, headers) : h.send(name, body.dump());
        ASSERT_TRUE(s.handled) << name;
        Reply r = s.wait();
        if (name == "begin_sign_in") {  // the port the system picked; closed so that await_sign_in waits for nothing
            // The port differs from run to run, so it is tested for being positive. atoi gives 0
            // for a text that does not start with a number, so an error text fails here too.
            EXPECT_GT(std::atoi(r.answer.body.c_str()), 0) << r.answer.body;
            h.call("cancel_sign_in", "{}");
        } else {
            EXPECT_EQ(r.answer.body, expected_body(name)) << name;
        }
        std::string thread = thread_for(w.way);
        if (thread.empty()) {
            // "once" and "inline" look the same from here: both answer before send returns and on
            // this very thread. For tasks the thread's name is all that can be checked, as their
            // answer may come before or after send returns.
            EXPECT_TRUE(s.answered_before_return) << name;
            EXPECT_EQ(r.thread, std::this_thread::get_id()) << name;
        } else {
            EXPECT_EQ(r.thread_name, thread) << name;
        }
    }
}

// A state object that is not registered fails before any page argument, and
// the first one missing in reading order is named.
TEST(CommandTable, StateObjectsAreReadFirstAndInOrder) {
    // A harness without the state objects. launch_pdfs can take part in this test although it
    // answers once per process, because it fails before its body runs.
    Harness bare(false);
    for (const Written& w : kWritten) {
        std::vector<Arg> args = args_of(w);
        // Finds the first native argument that is a registered state object; `app` and `window`
        // are not. For "app files bases watch id:text" that is `files`. The body "{}" lacks `id`
        // as well, so the expected error also proves that state comes before the page's arguments.
        auto first_state = std::find_if(args.begin(), args.end(), [](const Arg& a) {
            return a.kind.empty() && a.key != "app" && a.key != "window";
        });
        // Commands that take no state object, such as sync_run or sign_pdf, have nothing to miss
        // here and are passed over.
        if (first_state == args.end()) continue;
        std::string e = error_of(bare.call(w.name, "{}"));
        EXPECT_EQ(e, err("the state object `" + first_state->key + "` of command `" + w.name + "` is not registered"))
            << w.name;
    }
}

TEST(CommandTable, JsonArgumentsRefuseARawBody) {
    Harness h;
    // The error speaks of a bytes payload and not of a missing key, so a caller who sent the wrong
    // sort of body can tell the two mistakes apart.
    EXPECT_EQ(error_of(h.call("close_pdf", "%PDF", true)),
              err("invalid args `id` for command `close_pdf`: command close_pdf expected a value for key id but the "
                  "IPC call used a bytes payload"));
    // Optional members too: a bytes payload is never "absent".
    EXPECT_EQ(error_of(h.call("discard_recovery", "x", true)).rfind("\"invalid args `id` for command `discard_recovery`:", 0), 0u);
    // A command without page arguments takes any body.
    EXPECT_EQ(h.call("titlebar_default", "\x01\x02", true).body, "true");
}

// The reader of a body is iterative, but copying a member of it is not: a
// body nested far deeper than anything the page sends is refused whole.
TEST(ArgumentReaders, ABodyNestedTooDeepIsRefusedBeforeAnyMemberIsRead) {
    Harness h;
    // Balanced brackets, 100000 each way, make valid JSON, so the depth is the one reason left to
    // refuse it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // `key` is fine by itself and the depth is in `value`, yet `key` is named: the whole body is
    // refused when the first argument is asked for.
    EXPECT_EQ(error_of(h.call("set_setting", R"({"key":"uiTheme","value":)" + deep + "}")),
              err("invalid args `key` for command `set_setting`: the request is nested more deeply than Tomel reads"));
    // Sixty arrays inside the request's object stay within the limit. What the command then
    // answers is left open; it must just not be the complaint about depth.
    const std::string shallow = std::string(60, '[') + std::string(60, ']');
    EXPECT_EQ(error_of(h.call("set_setting", R"({"key":"uiTheme","value":)" + shallow + "}")).find("nested more deeply"),
              std::string::npos);
}

TEST(ArgumentReaders, EveryKindAndItsErrorText) {
    Harness h;
    // Held in a variable because the last row keeps a pointer into it; a temporary would be gone
    // before the loop reads the row.
    const std::string about_text = about_info_answer();
    // A body that is empty, an array or no JSON counts as having no members, so it gives the
    // missing-key text. Null is refused for a required text but accepted for an optional one.
    // 18446744073709551615 is the largest 64-bit unsigned value and is read; one more no longer
    // fits, is parsed as a floating-point number and is refused as 1.8446744073709552e+19. 1e2 is
    // refused for the same reason, though its value is whole.
    struct Row {
        const char* command;
        const char* body;
        const char* answer;  // the exact error value, or the body text the command answers
    } rows[] = {
        {"close_pdf", "{}", R"("invalid args `id` for command `close_pdf`: command close_pdf missing required key id")"},
        {"close_pdf", R"({"id":5})", R"("invalid args `id` for command `close_pdf`: expected a string, found the integer 5")"},
        {"close_pdf", R"({"id":null})", R"("invalid args `id` for command `close_pdf`: expected a string, found null")"},
        {"close_pdf", "[]", R"("invalid args `id` for command `close_pdf`: command close_pdf missing required key id")"},
        {"close_pdf", "not json", R"("invalid args `id` for command `close_pdf`: command close_pdf missing required key id")"},
        {"close_pdf", "", R"("invalid args `id` for command `close_pdf`: command close_pdf missing required key id")"},
        {"read_range", R"({"id":"a","start":-1,"length":1})",
         R"("invalid args `start` for command `read_range`: expected an unsigned integer, found the integer -1")"},
        {"read_range", R"({"id":"a","start":1.5,"length":1})",
         R"("invalid args `start` for command `read_range`: expected an unsigned integer, found the number 1.5")"},
        {"read_range", R"({"id":"a","start":1e2,"length":1})",
         R"("invalid args `start` for command `read_range`: expected an unsigned integer, found the number 100.0")"},
        {"read_range", R"({"id":"a","start":0,"length":"3"})",
         R"("invalid args `length` for command `read_range`: expected an unsigned integer, found the string \"3\"")"},
        {"read_range", R"({"id":"a","start":18446744073709551615,"length":0})", R"("that file was not chosen in this window")"},
        {"read_range", R"({"id":"a","start":18446744073709551616,"length":0})",
         R"("invalid args `start` for command `read_range`: expected an unsigned integer, found the number 1.8446744073709552e+19")"},
        {"titlebar_set_max_button", R"({"x":1,"y":2.5,"width":-3,"height":4e1})", "null"},
        {"titlebar_set_max_button", R"({"x":true,"y":2,"width":3,"height":4})",
         R"("invalid args `x` for command `titlebar_set_max_button`: expected a number, found the boolean true")"},
        {"name_in_documents_set", R"({"on":1})", R"("invalid args `on` for command `name_in_documents_set`: expected a boolean, found the integer 1")"},
        {"discard_recovery", "{}", R"("no draft named")"},
        {"discard_recovery", R"({"id":null,"key":"k"})", R"("no draft named")"},
        {"discard_recovery", R"({"key":[]})", R"("invalid args `key` for command `discard_recovery`: expected a string or null, found an array")"},
        {"sync_run", R"({"appearances":{}})", R"("invalid args `appearances` for command `sync_run`: expected an array, found an object")"},
        {"set_setting", R"({"key":"uiTheme"})", R"("invalid args `value` for command `set_setting`: command set_setting missing required key value")"},
        {"about_info", "", about_text.c_str()},
    };
    for (const Row& r : rows) {
        shell::Answer a = h.call(r.command, r.body);
        // Errors and results both arrive in the body, so one exact comparison serves for both; an
        // error appears there as a JSON string, quotes included.
        EXPECT_EQ(a.body, r.answer) << r.command << " " << r.body;
    }
}

TEST(ArgumentReaders, RecordsAreReadFieldByField) {
    Harness h;
    // The record is pasted in as text, not built as a json object, so that it can hold what an
    // object cannot, such as the same member twice. The one-letter password makes a record that
    // reads well stop at the password check, so no certificate is created.
    auto identity = [&](const std::string& value) {
        return h.call("cert_create", R"({"password":"p","remember":false,"identity":)" + value + "}").body;
    };
    // Holds the opening quote of the JSON string, so each expectation adds the closing one after
    // its own text.
    std::string wrap = "\"invalid args `identity` for command `cert_create`: ";
    EXPECT_EQ(identity(R"({"name":"Ann","validFrom":"2025-01-01","validUntil":"2026-01-01","keyType":"p256"})"),
              err("The password needs at least 8 characters."));
    EXPECT_EQ(identity("5"), wrap + "expected struct NewIdentity, found the integer 5\"");
    // Both dates are absent and validFrom is named, being the first one missing in the record's
    // own order; the next case lacks `name` and keyType and names `name`.
    EXPECT_EQ(identity(R"({"name":"Ann","keyType":"p256"})"), wrap + "missing field `validFrom`\"");
    EXPECT_EQ(identity(R"({"validFrom":"x","validUntil":"y"})"), wrap + "missing field `name`\"");
    // A plain json parse would quietly keep one of the two names, so the reader has to notice the
    // repetition itself. Here the second value is as valid as the first, and the repetition alone
    // is the fault.
    EXPECT_EQ(identity(R"({"name":"Ann","name":"Bo","validFrom":"a","validUntil":"b","keyType":"p256"})"),
              wrap + "duplicate field `name`\"");
    // `email` may be left out, as the first record does, but when it is sent it has to be a
    // string.
    EXPECT_EQ(identity(R"({"name":"Ann","email":7,"validFrom":"a","validUntil":"b","keyType":"p256"})"),
              wrap + "field `email`: expected a string, found the integer 7\"");

    auto prepare = [&](const std::string& value) {
        return h.call("sign_prepare", R"({"prepare":)" + value + "}").body;
    };
    wrap = "\"invalid args `prepare` for command `sign_prepare`: ";
    // Complete records reach the store, which knows no certificate "c".
    EXPECT_EQ(prepare(R"({"request":{},"certificate":"c","name":"n"})"), err("There is no such certificate."));
    // A null password counts as none given, and the unknown member `svg` is ignored.
    EXPECT_EQ(prepare(R"({"request":{},"certificate":"c","name":"n","password":null,"svg":1})"),
              err("There is no such certificate."));
    EXPECT_EQ(prepare(R"({"certificate":"c","name":"n"})"), wrap + "missing field `request`\"");
    EXPECT_EQ(prepare(R"({"request":[],"certificate":"c","name":"n"})"),
              wrap + "field `request`: expected struct Request, found an array\"");
    // `remember` may be absent but not null, unlike the password above: optional members do not
    // all treat null alike.
    EXPECT_EQ(prepare(R"({"request":{},"certificate":"c","name":"n","remember":null})"),
              wrap + "field `remember`: expected a boolean, found null\"");
    EXPECT_EQ(prepare(R"({"request":{},"name":"n"})"), wrap + "missing field `certificate`\"");
}

TEST(ArgumentReaders, ValuesReachTheBodyAsSent) {
    Harness h;
    // Reads the arguments without running the command. find_command gives a null pointer for an
    // unknown name, so the names used must be real ones. The request ends with the lambda, so the
    // values looked at below cannot live in it.
    auto read = [&](const char* command, const std::string& body) {
        shell::Request r = make_request(command, body);
        return read_args(h.app, r, command, find_command(command)->params);
    };
    auto exported = read("cert_export", R"({"id":"c1","password":null,"exportPassword":"e","name":"n.p12"})");
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->optional_text("password"), std::nullopt);
    // `app` is listed too, so the keys are the full written order and not just what the page sent.
    EXPECT_EQ(exported->keys(), (std::vector<std::string_view>{"app", "id", "password", "exportPassword", "name"}));

    auto prepared = read("sign_prepare", R"({"prepare":{"request":{"page":1},"certificate":"c","name":"n","password":"pw"}})");
    ASSERT_TRUE(prepared) << prepared.error();
    // The inner request is still JSON at this stage; the field-by-field reading with
    // read_sign_request is a separate step.
    EXPECT_EQ(prepared->prepare().request->dump(), R"({"page":1})");
    EXPECT_EQ(prepared->prepare().password, "pw");
    EXPECT_FALSE(prepared->prepare().remember);

    auto created = read("cert_create", R"({"identity":{"name":" Ann ","organisation":"O","validFrom":"a","validUntil":"b","keyType":"rsa3072"},"password":"","remember":true})");
    ASSERT_TRUE(created) << created.error();
    // Text arrives untouched, blanks included, an absent email becomes an empty string, and the
    // empty password passes: its length is a matter for the command, not for the reader.
    EXPECT_EQ(created->identity().name, " Ann ");
    EXPECT_EQ(created->identity().email, "");
    EXPECT_EQ(created->identity().key_type, "rsa3072");
    EXPECT_TRUE(created->yes_no("remember"));

    auto ranged = read("read_range", R"({"id":"x","start":0,"length":16777216})");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->unsigned_integer("length"), 16777216u);
    auto placed = read("titlebar_set_max_button", R"({"x":1,"y":2.5,"width":3,"height":4})");
    ASSERT_TRUE(placed);
    // The window's name is filled in from the native side; the page sent none.
    EXPECT_EQ(placed->window(), "main");
    EXPECT_EQ(placed->number("y"), 2.5);
}

// The page's JSON text carries passwords as typed: once the arguments are
// read (or fail to read), the request no longer holds them, while the values
// still reach the command.
TEST(ArgumentReaders, PasswordsAreGoneFromTheRequestOnceRead) {
    Harness h;
    struct Row {
        const char* command;
        std::string body;
        std::vector<std::pair<std::string, std::string>> secrets;  // key, value
    } rows[] = {
        {"cert_unlock", R"({"id":"0123456789abcdef01234567","password":"unlock-\u00e9-pw","remember":false})",
         {{"password", "unlock-\u00e9-pw"}}},
        {"cert_import", R"({"token":"t","password":"import-pw-1","remember":true})", {{"password", "import-pw-1"}}},
        {"cert_create",
         R"({"identity":{"name":"A","validFrom":"a","validUntil":"b","keyType":"p256"},"password":"create-pw-1","remember":false})",
         {{"password", "create-pw-1"}}},
        {"cert_export", R"({"id":"c","password":"own-pw-1","exportPassword":"export-pw-1","name":"n"})",
         {{"password", "own-pw-1"}, {"exportPassword", "export-pw-1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        shell::Request r = make_request(row.command, row.body);
        // The request is passed as a variable because read_args changes it: its body is wiped once
        // the arguments have been copied out.
        Expected<Args> args = read_args(h.app, r, row.command, find_command(row.command)->params);
        ASSERT_TRUE(args) << args.error();
        for (const auto& [key, value] : row.secrets) {
            EXPECT_EQ(args->text(key), value);
            EXPECT_EQ(r.body.find(value.substr(0, 6)), std::string::npos) << r.body;
        }
    }
    // A password inside sign_prepare's record.
    shell::Request prepare = make_request(
        "sign_prepare", R"({"prepare":{"request":{},"certificate":"c","name":"n","password":"prepare-pw-1"}})");
    Expected<Args> prepared = read_args(h.app, prepare, "sign_prepare", find_command("sign_prepare")->params);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->prepare().password, "prepare-pw-1");
    EXPECT_EQ(prepare.body.find("prepare-pw"), std::string::npos) << prepare.body;
    // A reading that fails after the password wipes it too.
    shell::Request bad = make_request("cert_unlock", R"({"id":"x","password":"failing-pw-1","remember":"yes"})");
    // `remember` is read after the password and has the wrong type, so the reading fails when the
    // password has already been taken out.
    EXPECT_FALSE(read_args(h.app, bad, "cert_unlock", find_command("cert_unlock")->params));
    EXPECT_EQ(bad.body.find("failing"), std::string::npos);
    // As the shell hands it over: through the dispatcher, the store's answer, and no password left.
    auto answer = std::make_shared<Awaited>();
    shell::Request call = make_request("cert_unlock", R"({"id":"bad","password":"dispatched-pw","remember":false})", false, {}, answer);
    // `call` stays in this scope, so its body can still be examined after the dispatcher is done
    // with it.
    ASSERT_TRUE(dispatch_command(h.app, call));
    EXPECT_EQ(answer->wait().answer.body, "\"There is no such certificate.\"");
    EXPECT_EQ(call.body.find("dispatched"), std::string::npos);
    // Other commands' bodies are left as sent.
    shell::Request plain = make_request("cert_delete", R"({"id":"kept-as-sent"})");
    EXPECT_TRUE(read_args(h.app, plain, "cert_delete", find_command("cert_delete")->params));
    // cert_delete carries no password, so its body is left alone; this also shows that the
    // searches above find nothing because of the wipe and not because every body is emptied.
    EXPECT_NE(plain.body.find("kept-as-sent"), std::string::npos);
}
