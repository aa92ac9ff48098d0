/*
 * Keeps the map from random ids to files and builds the JSON that reports which candidates were
 * taken. The routes for start-up arguments, recent files and picked files meet in
 * open_picked_pdfs, which tests the kind, then registers the file or notes why not. Registering
 * stores the reference and gives back an id with a display name; lookup later turns that id into
 * the reference again. Map access goes through the lock in Files.
 */
#include "files/files.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "shell/request.h"
#include "files/fileref_ops.h"
#include "files/kinds.h"
#include "zirn/text.h"

namespace tomel {

namespace {

// One flag for the whole process; the overload that takes a flag lets a caller use a separate one.
std::atomic<bool> launched{false};

}  // namespace

std::string new_random_id() {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until all 16 are there.
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Predictable ids would let a page guess the user's files.
            std::fputs("tomel: the system's secure random source failed\n", stderr);
            std::abort();
        }
    }
    std::string out;
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), out);
    return out;
}

Result<Chosen> register_open_file(Files& files, const FileRef& ref) {
    Chosen chosen{new_random_id(), suggested_file_name(ref)};
    auto guard = files.mu.lock();
    if (!guard) return Result<Chosen>::fail(kFilesUnknown);
    // The key is a fresh id, not the file, so registering the same file twice gives two
    // independent entries.
    files.map.emplace(chosen.id, ref);
    return Result<Chosen>::ok(std::move(chosen));
}

Result<Chosen> register_open_file_from_string(Files& files, const std::string& text) {
    return register_open_file(files, file_ref_from_string(text));
}

Result<FileRef> lookup_open_file(Files& files, const DocumentId& id) {
    auto guard = files.mu.lock();
    if (!guard) return Result<FileRef>::fail(kFilesUnknown);
    auto it = files.map.find(id);
    if (it == files.map.end()) return Result<FileRef>::fail(kNotChosen);
    return Result<FileRef>::ok(it->second);
}

void forget_open_file(Files& files, const DocumentId& id) {
    auto guard = files.mu.lock();
    // With a poisoned lock nothing is erased and the entry stays in the map.
    if (guard) files.map.erase(id);
}

Choice open_picked_pdfs(Files& files, const std::vector<FileRef>& refs) {
    Choice choice;
    for (const FileRef& ref : refs) {
        std::string name = suggested_file_name(ref);
        auto kind = sniff_document_kind(ref);
        if (!kind) {
            choice.refused.push_back({name, kind.error()});
            continue;
        }
        auto chosen = register_open_file(files, ref);
        // A failed registration is listed like a refused kind, so the remaining files still get
        // their turn and the caller sees a reason for each.
        if (chosen)
            choice.opened.push_back(std::move(*chosen));
        else
            choice.refused.push_back({name, chosen.error()});
    }
    return choice;
}

Choice open_recent_pdf_body(Files& files, const std::string& path) {
    // A list of one, so a recent file takes the same kind test and gives the same form of answer
    // as a picked one.
    return open_picked_pdfs(files, {file_ref_from_string(path)});
}

Choice open_launch_paths(Files& files, const std::vector<std::string>& paths) {
    std::vector<FileRef> refs;
    refs.reserve(paths.size());
    for (const std::string& p : paths) refs.push_back(file_ref_from_string(p));
    return open_picked_pdfs(files, refs);
}

Choice launch_pdfs_body(Files& files, const std::vector<std::string>& args) {
    return launch_pdfs_body(files, args, launched);
}

Choice launch_pdfs_body(Files& files, const std::vector<std::string>& args, std::atomic<bool>& flag) {
    // exchange sets the flag and tells its old value in one step, so of two calls at the same
    // moment only one goes on. The flag stays set even when no argument turns out to be a file.
    if (flag.exchange(true)) return {};
    std::vector<std::string> kept;
    for (const std::string& a : args)
        if (file_ref_is_file(FileRef::path(a))) kept.push_back(a);
    return open_launch_paths(files, kept);
}

std::string serialize_chosen(const Chosen& c) {
    // The literals hold quotes for the keys only; json_string has to supply those around the
    // values.
    return "{\"id\":" + shell::json_string(c.id) + ",\"name\":" + shell::json_string(c.name) + "}";
}

std::string serialize_refused(const Refused& r) {
    return "{\"name\":" + shell::json_string(r.name) + ",\"reason\":" + shell::json_string(r.reason) + "}";
}

std::string serialize_choice(const Choice& c) {
    std::string out = "{\"opened\":[";
    // The comma goes before each item but the first, so an empty Choice gives two empty arrays.
    for (size_t i = 0; i < c.opened.size(); ++i) out += (i ? "," : "") + serialize_chosen(c.opened[i]);
    out += "],\"refused\":[";
    for (size_t i = 0; i < c.refused.size(); ++i) out += (i ? "," : "") + serialize_refused(c.refused[i]);
    return out + "]}";
}

std::string choice_json_bytes(const Choice& c) { return serialize_choice(c); }

std::string chosen_json_bytes(const Chosen& c) { return serialize_chosen(c); }

}  // namespace tomel
