// markdown_render and the text steps around the renderer: front matter, the
// block-quote cut, the table budget, and cmark-gfm with its settings.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "files/fileref.h"
#include "markdown/markdown.h"
#include "markdown/syntax.h"
#include "shell/request.h"
#include "zirn/text.h"

namespace tomel {

namespace {

// One line without its ending, and where the next one begins. Lines end as
// the renderer ends them: "\n", "\r\n", or a "\r" alone.
struct LineView {
    std::string_view text;
    size_t next;
};

LineView line_at(std::string_view s, size_t pos) {
    size_t end = s.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return {s.substr(pos), s.size()};
    size_t next = end + 1;
    if (s[end] == '\r' && next < s.size() && s[next] == '\n') ++next;
    return {s.substr(pos, end - pos), next};
}

size_t quote_run(std::string_view line, size_t* markers) {
    size_t i = 0, count = 0;
    for (; i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>'); ++i) count += line[i] == '>';
    *markers = count;
    return i;
}

std::string_view strip_prefix(std::string_view line) {
    size_t markers;
    return line.substr(quote_run(line, &markers));
}

// Stricter than the renderer's blank line, so a stretch never ends early.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The columns of a line that could be a table's delimiter row, or 0. A row of
// dashes alone is a heading underline or a rule, never a delimiter row.
size_t delimiter_columns(std::string_view s) {
    if (s.find('|') == std::string_view::npos && s.find(':') == std::string_view::npos) return 0;
    size_t i = 0, columns = 0;
    auto spaces = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\v' || s[i] == '\f')) ++i;
    };
    spaces();
    if (i < s.size() && s[i] == '|') ++i;
    for (;;) {
        spaces();
        if (i == s.size()) break;
        if (s[i] == ':') ++i;
        size_t dashes = i;
        while (i < s.size() && s[i] == '-') ++i;
        if (i == dashes) return 0;
        if (i < s.size() && s[i] == ':') ++i;
        spaces();
        ++columns;
        if (i == s.size()) break;
        if (s[i] != '|') return 0;
        ++i;
    }
    return columns;
}

std::once_flag extensions_registered;

// cmark-gfm keeps the inline parser's special characters in one table for
// the whole process and changes it on every parse: one parse at a time.
std::mutex parse_lock;

struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::optional<FrontMatter> find_front_matter(std::string_view text) {
    size_t start;
    if (text.substr(0, 4) == "---\n") {
        start = 4;
    } else if (text.substr(0, 5) == "---\r\n") {
        start = 5;
    } else {
        return std::nullopt;
    }
    for (size_t pos = start; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, next - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line == "---" || line == "...") return FrontMatter{std::string(text.substr(start, pos - start)), next};
        pos = next;
    }
    return std::nullopt;
}

// A lone "\r" ends a line here too, as it does for the renderer: a file with
// such endings would otherwise be one line to the cut and pass the limit.
std::optional<std::string> cut_quote_markers(std::string_view text) {
    size_t first = std::string_view::npos;
    for (size_t pos = 0; pos < text.size();) {
        LineView l = line_at(text, pos);
        size_t markers;
        quote_run(l.text, &markers);
        if (markers > kMarkdownMaxQuotes) {
            first = pos;
            break;
        }
        pos = l.next;
    }
    if (first == std::string_view::npos) return std::nullopt;

    std::string out(text.substr(0, first));
    out.reserve(text.size());
    for (size_t pos = first; pos < text.size();) {
        LineView l = line_at(text, pos);
        size_t markers;
        size_t run = quote_run(l.text, &markers);
        if (markers > kMarkdownMaxQuotes) {
            out.append(kMarkdownMaxQuotes, '>');
            out += ' ';
            out.append(text.substr(pos + run, l.next - pos - run));
        } else {
            out.append(text.substr(pos, l.next - pos));
        }
        pos = l.next;
    }
    return out;
}

// Each stretch of non-blank lines holding a delimiter row is taken as tables
// of its widest delimiter row's columns with a row for every line from the
// first delimiter row on: cmark-gfm parses no table larger than that.
bool table_budget_exceeded(std::string_view text) {
    size_t cells = 0;
    size_t widest = 0, rows = 0, widest_line = 0;
    bool has_table = false, first_of_stretch = true;
    auto end_stretch = [&] {
        bool over = has_table && (widest > kMarkdownMaxTableColumns || widest_line > kMarkdownMaxTableColumns + 1);
        if (has_table) cells += widest * rows;
        widest = rows = widest_line = 0;
        has_table = false;
        first_of_stretch = true;
        return over || cells > kMarkdownMaxTableCells;
    };
    for (size_t pos = 0; pos < text.size();) {
        LineView l = line_at(text, pos);
        pos = l.next;
        std::string_view s = strip_prefix(l.text);
        if (blank(s)) {
            if (end_stretch()) return true;
            continue;
        }
        // Cells beyond the header's are still parsed, one by one.
        widest_line = std::max<size_t>(widest_line, std::count(s.begin(), s.end(), '|'));
        size_t columns = first_of_stretch ? 0 : delimiter_columns(s);
        first_of_stretch = false;
        if (columns) {
            has_table = true;
            widest = std::max(widest, columns);
        }
        if (has_table) ++rows;
    }
    return end_stretch();
}

Result<std::string> render_markdown_html(std::string_view text, MarkdownFlavor flavor) {
    const bool full = flavor == MarkdownFlavor::full;
    if (full) {
        if (auto fm = find_front_matter(text)) text.remove_prefix(fm->body_start);
        if (table_budget_exceeded(text)) return Result<std::string>::fail("it is too large to show");
    }
    std::call_once(extensions_registered, cmark_gfm_core_extensions_ensure_registered);

    // Raw HTML and every address pass unchanged: the page's sanitiser is the
    // one gate. The tag filter stays off for the same reason.
    const int options = CMARK_OPT_UNSAFE | (full ? CMARK_OPT_FOOTNOTES : 0);
    std::lock_guard<std::mutex> hold(parse_lock);
    md::Syntax syntax;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
    if (full) {
        for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
            if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
                cmark_parser_attach_syntax_extension(parser.get(), ext);
        }
        cmark_parser_attach_syntax_extension(parser.get(), syntax.extension());
    }
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
    if (full) syntax.apply(doc.get());
    char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    std::string out(html);
    free(html);
    // The nodes point at syntax's extension: they go first.
    doc.reset();
    parser.reset();
    if (out.size() > kMarkdownMaxHtml) return Result<std::string>::fail("it is too large to show");
    return Result<std::string>::ok(std::move(out));
}

Result<MarkdownRendered> markdown_render(const FileRef& doc) {
    auto refuse = [&](const std::string& reason) {
        return Result<MarkdownRendered>::fail(suggested_file_name(doc) + " cannot be shown: " + reason);
    };
    Result<uint64_t> size = file_size_of(doc);
    if (!size) return refuse(size.error());
    if (*size > kMarkdownMaxFile) {
        return refuse("it is larger than " + std::to_string(kMarkdownMaxFile >> 20) +
                      " MB, which is more than Tomel shows as Markdown");
    }
    Result<std::string> bytes = read_file_capped(doc, 0, kMarkdownMaxFile);
    if (!bytes) return refuse("it cannot be read");
    if (zirn::utf8_shape(*bytes) != zirn::Utf8Shape::Valid) return refuse("it is not text in UTF-8");

    std::string_view text = *bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::optional<std::string> cut = cut_quote_markers(text);
    Result<std::string> html = render_markdown_html(cut ? std::string_view(*cut) : text);
    if (!html) return refuse(html.error());

    MarkdownRendered rendered{std::move(*html), std::nullopt};
    if (auto fm = find_front_matter(text)) rendered.front_matter = std::move(fm->text);
    return Result<MarkdownRendered>::ok(std::move(rendered));
}

// Appended in place: the HTML can be tens of megabytes.
std::string markdown_rendered_json(const MarkdownRendered& r) {
    std::string out = "{\"html\":";
    out += shell::json_string(r.html);
    out += ",\"frontMatter\":";
    out += r.front_matter ? shell::json_string(*r.front_matter) : std::string("null");
    out += '}';
    return out;
}

}  // namespace tomel
