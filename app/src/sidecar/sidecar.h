// Book annotation side-cars. Books, XPS documents and Markdown files are
// never written into: their marks live in "<data folder>/annotations/<hash>.json",
// one W3C Web Annotation collection per book content, named by the SHA-256
// of the book's bytes (folders 0700, files 0600, each written whole by the
// safe writer).
//
// A book whose bytes changed has no side-car under its new hash; reading it
// then adopts the newest side-car whose recorded name (and, for Markdown,
// path) is the book's, by copying it under the new hash. The side-car it came
// from is never removed: two different books may share a name, and each
// keeps its own marks.
//
// Ownership: Sidecars holds, per open document id, what the read found
// (hash, name, path); the write and export commands need it, and closing the
// document forgets it (forget_sidecar). Locks: the Sidecars lock is held for
// a whole write, the file included, and briefly by read (to adopt and store
// the record), export (to copy the name) and forget; the book is hashed and
// the folder searched outside it. Failures are the texts the page is shown.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr uint64_t kMaxAnnotationBytes = 8u << 20;
inline constexpr const char* kAnnotationsTooLarge = "the annotations are larger than Tomel keeps";
inline constexpr const char* kNotACollection = "the annotations are not an annotation collection";
inline constexpr const char* kNoItems = "the annotation collection has no items";
inline constexpr const char* kTomelNotObject = "the annotation collection's tomel field is not an object";
inline constexpr const char* kNotReadHere = "that book's annotations were not read in this window";

// "<data folder>/annotations", created 0700 with its parents; else the
// folder resolver's or the system's text.
Result<std::string> annotations_folder();

// 64 lower-case hex digits: the SHA-256 of every byte of the file, read in
// 16 MiB pieces. The size's or a read's failure is the failure.
Result<std::string> book_content_hash(const FileRef& ref);

// The parsed collection: at most 8 MiB of JSON text, an object whose `type`
// is "AnnotationCollection" and whose `items` is an array.
Result<nlohmann::json> check_annotation_collection(std::string_view bytes);

struct SidecarFound {
    std::optional<std::string> text;   // none: the book has no annotations yet
    std::optional<std::string> older;  // the side-car found by name, when it is not the book's own
};

// The side-car of `hash` in the folder, or else the newest other "*.json"
// there whose tomel.name is `name` (and tomel.path is `path`, when given:
// only for Markdown, whose names repeat across folders). Files that cannot
// be read or parsed, or hold more than a write may store (8 MiB), are passed
// over; only the book's own file failing to be read is "the book's
// annotations cannot be read (<kind>)". A file is never read past the cap,
// and one too large is left as it is (no write follows a failed read).
Result<SidecarFound> read_sidecar(const std::string& folder, const std::string& hash, const std::string& name,
                                  const std::optional<std::string>& path);

struct AnnotationsRead {
    std::optional<std::string> json;
    bool moved = false;  // the text came from a side-car found by name
};

// {"json": text or null, "moved": bool}.
std::string serialize_annotations_read(const AnnotationsRead& read);

// book_annotations_read: looks the id up, hashes the book, finds its
// side-car (adopting one found by name) and records the id.
Result<AnnotationsRead> book_annotations_read(Files& files, Sidecars& sidecars, const DocumentId& id);

// book_annotations_write: checks the collection, sets tomel.path to the
// book's path text and stores it compactly, members in byte order of their
// names. None when written; a failed write leaves the side-car as it was.
std::optional<std::string> book_annotations_write(Sidecars& sidecars, const DocumentId& id, const std::string& json);

// "<name without its last extension> annotations.json".
std::string annotations_export_name(const std::string& book_name);

// book_annotations_export: the text exactly as received, to a place the save
// dialog gives. The saved file's display name, or none when cancelled.
Result<std::optional<std::string>> book_annotations_export(App& app, Sidecars& sidecars, const DocumentId& id,
                                                           const std::string& json);

// Drops the id's record, as closing a document does; a poisoned lock or an
// unknown id changes nothing.
void forget_sidecar(Sidecars& sidecars, const DocumentId& id);

}  // namespace tomel
