// Markdown documents for the page. markdown_render turns a registered
// Markdown file into HTML and hands back its front matter; markdown_picture
// reads a picture the document names; markdown_open_linked registers another
// Markdown file the document links to. A path written in a document is
// resolved beside it and must stay inside a root folder after every ".." and
// every symbolic link (resolve_beside_document); the page never learns a path.
//
// The HTML is untrusted: raw HTML and every link address pass through as
// written, and the page's book sanitiser is what makes a section safe to show.
//
// Ownership: each call reads what it needs, keeps nothing and writes no file;
// markdown_open_linked adds one entry to Files, and only once every test passed.
// Failures: the Result's text is the sentence the page shows, exactly. The
// registry lookup is the caller's: these take the FileRef it answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr uint64_t kMarkdownMaxFile = 16u << 20;
inline constexpr size_t kMarkdownMaxHtml = 64u << 20;
inline constexpr uint64_t kMarkdownMaxPicture = 20u << 20;
inline constexpr size_t kMarkdownMaxQuotes = 32;  // block-quote markers at a line's start
// Debian's cmark-gfm is quadratic in a table's width and fills short rows
// cell by cell, so a document whose tables could pass either bound is
// refused as too large before it is parsed (see table_budget_exceeded).
inline constexpr size_t kMarkdownMaxTableColumns = 256;
inline constexpr size_t kMarkdownMaxTableCells = 1u << 20;

struct MarkdownRendered {
    std::string html;
    std::optional<std::string> front_matter;  // null when there is none
};

// {"html":…,"frontMatter":…} in that order.
std::string markdown_rendered_json(const MarkdownRendered& rendered);

// The document's HTML and front matter, or "<name> cannot be shown: <reason>".
Result<MarkdownRendered> markdown_render(const FileRef& doc);

// The bytes of the picture `path` names, confined to the nearest folder at or
// above the document's that holds a ".git" entry (else the document's folder).
Result<std::string> markdown_picture(const FileRef& doc, const std::string& path);

// Registers the Markdown file `path` names, confined to the document's own
// folder, and answers its Chosen.
Result<Chosen> markdown_open_linked(Files& files, const FileRef& doc, const std::string& path);

// The canonical path of the existing file `link` (as written, percent-encoded
// or not) names relative to `document`, which must lie inside `root` once
// both are canonical; else the sentence that says why not.
Result<std::string> resolve_beside_document(const std::string& document, const std::string& link,
                                            const std::string& root);

// "%" and two hex digits become that byte; the bytes are then read as UTF-8
// with each ill-formed sequence replaced by U+FFFD.
std::string percent_decode_link(std::string_view link);

// The pieces of markdown_render, for its tests.

struct FrontMatter {
    std::string text;   // the lines between opener and closer, endings kept
    size_t body_start;  // where the text after the closing line begins
};
// A "---" line at the very start up to the first "---" or "..." line.
std::optional<FrontMatter> find_front_matter(std::string_view text);

// The text with every line whose leading run of spaces, tabs and ">" holds
// more than kMarkdownMaxQuotes ">" given exactly that many and a space in
// place of the run; none when no line needs it (nothing is copied then).
std::optional<std::string> cut_quote_markers(std::string_view text);

// Whether a table could pass kMarkdownMaxTableColumns or, counting every
// line up to the next blank one as a row, kMarkdownMaxTableCells.
bool table_budget_exceeded(std::string_view text);

enum class MarkdownFlavor {
    full,        // everything the viewer relies on, front matter left out
    commonmark,  // the bare CommonMark core: no extension, no front matter
};

// The HTML of the text, or "it is too large to show".
Result<std::string> render_markdown_html(std::string_view text, MarkdownFlavor flavor = MarkdownFlavor::full);

// A heading's id before duplicates are numbered: lower-cased, only letters,
// marks, numbers, connector punctuation, spaces and "-" kept, spaces as "-".
std::string heading_id_base(std::string_view text);

}  // namespace tomel
