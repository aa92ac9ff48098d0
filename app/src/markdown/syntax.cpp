/*
 * Adds dollar math, linked headings, alerts, description lists, math code blocks and restyled task
 * lists to cmark-gfm's HTML. While the parser reads inline text, match_dollar turns "$" spans into
 * inline HTML nodes; Syntax::apply then walks the finished tree, rearranges nodes and records a
 * Mark for the blocks it takes over. Setting this extension on a block makes the HTML renderer
 * call render, which finds the Mark by node pointer. State, reached through the extension's
 * private pointer, carries this between the phases, so the order is parse, apply, render, free the
 * nodes, destroy the Syntax.
 */
#include "markdown/syntax.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
// Internal headers Debian ships: the HTML renderer's buffer and the inline
// parser's chunk, which an extension's callbacks are handed.
#include <cmark-gfm/buffer.h>
#include <cmark-gfm/chunk.h>
#include <cmark-gfm/render.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "markdown/markdown.h"

namespace tomel::md {

namespace {

struct Alert {
    const char* marker;  // upper case, compared without case
    const char* type;
    const char* title;
};
constexpr Alert kAlerts[] = {
    {"NOTE", "note", "Note"},       {"TIP", "tip", "Tip"},
    {"IMPORTANT", "important", "Important"}, {"WARNING", "warning", "Warning"},
    {"CAUTION", "caution", "Caution"},
};

// How one block this extension took over is written.
struct Mark {
    // render switches on this; fields that belong to another kind stay at their defaults.
    enum class Kind { heading, math_block, task_list, task_item, alert, description_list };
    explicit Mark(Kind k) : kind(k) {}
    Kind kind;
    std::string id;                      // heading
    std::string text;                    // heading: its plain text
    bool checked = false;                // task item
    // Points into kAlerts, which has static storage, so nothing has to own or free it.
    const Alert* alert_type = nullptr;   // alert
    bool opens = false, closes = false;  // description list: first / last paragraph of the list
};

// Appends to out rather than replacing it. The single quote is not escaped, so an attribute filled
// through this must be written in double quotes.
void escape_html(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The view points into the node's own buffer: it dies when the node is freed or given another
// literal, so copy it before doing either.
std::string_view literal_of(cmark_node* n) {
    const char* s = cmark_node_get_literal(n);
    return s ? std::string_view(s) : std::string_view();
}

// Closer positions of one block's inline text, found once per block so that
// many openers without closers cost one scan, not one each.
struct MathScan {
    // Address and length of the text last scanned; match_dollar compares both to decide whether
    // the lists still apply. The length of -1 matches no chunk, so the first "$" forces a build.
    const unsigned char* data = nullptr;
    bufsize_t len = -1;
    std::vector<int> single;                 // a "$" that can close $…$
    std::vector<int> twin;                   // a "$$" that can close $$…$$
    std::map<int, std::vector<int>> ticks;   // run length → runs of that many "`" followed by "$"

    // Records positions in ascending order, which the binary search in first_at_or_after relies
    // on. Backslashes inside a backtick run's neighbourhood are not looked at; they matter for a
    // bare "$" alone.
    void build(const unsigned char* d, bufsize_t n) {
        data = d;
        len = n;
        single.clear();
        twin.clear();
        ticks.clear();
        for (int i = 0; i < n; ++i) {
            if (d[i] == '`') {
                int j = i;
                while (j < n && d[j] == '`') ++j;
                // For "$`x`$" the run at 1 is followed by "x" and is skipped, while the run at 3
                // is followed by "$" and is stored as ticks[1] = {3}.
                if (j < n && d[j] == '$') ticks[j - i].push_back(i);
                // The loop's own increment then lands on the character after the run, so a "$"
                // standing there is still examined.
                i = j - 1;
                continue;
            }
            if (d[i] != '$') continue;
            // An odd count means the "$" itself is escaped; with an even count the backslashes
            // escape one another and the "$" can still close.
            int backslashes = 0;
            for (int k = i - 1; k >= 0 && d[k] == '\\'; --k) ++backslashes;
            if (backslashes % 2) continue;
            // In "$5 and $6" the second "$" follows a space, and in "$a$1" it precedes a digit, so
            // neither closes and prices stay text.
            if (i > 0 && !is_space(d[i - 1]) && !(i + 1 < n && d[i + 1] >= '0' && d[i + 1] <= '9')) single.push_back(i);
            // In "$$$" positions 0 and 1 are both stored: pairs may overlap, and the caller's
            // start position decides which one counts.
            if (i + 1 < n && d[i + 1] == '$') twin.push_back(i);
        }
    }

    // Needs v sorted ascending. Answers -1 when no closer is left, which callers test as a
    // negative position.
    static int first_at_or_after(const std::vector<int>& v, int pos) {
        auto it = std::lower_bound(v.begin(), v.end(), pos);
        return it == v.end() ? -1 : *it;
    }
};

// Follows the code span rule of CommonMark: "\r\n" becomes one space, then one space is taken from
// both ends if both have one. " a " gives "a", while a span of nothing but spaces is kept whole.
std::string code_span_text(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            s += ' ';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else if (raw[i] == '\n') {
            s += ' ';
        } else {
            s += raw[i];
        }
    }
    if (s.size() >= 2 && s.front() == ' ' && s.back() == ' ' && s.find_first_not_of(' ') != std::string::npos)
        s = s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

// Lives as long as the Syntax and is not cleared between uses. Both maps are keyed by node
// address, so an entry is meaningful only while its node exists.
struct Syntax::State {
    cmark_syntax_extension* ext = nullptr;
    std::unordered_map<cmark_node*, Mark> marks;
    std::unordered_map<cmark_node*, std::string> math_source;  // inline math → its TeX
    MathScan scan;
};

namespace {

// Valid because the Syntax constructor stores the State pointer on the extension before any
// callback can run.
Syntax::State& state_of(cmark_syntax_extension* ext) {
    return *static_cast<Syntax::State*>(cmark_syntax_extension_get_private(ext));
}

// Nodes are made with the default allocator, which the parser uses too.
// Math is written as inline HTML: a table cell takes no other new inline,
// and text would be merged into the text beside it.
cmark_node* math_node(Syntax::State& st, std::string tex, bool display) {
    // "a<b" inline becomes <span data-math-style="inline">a&lt;b</span>; the escaping matters
    // because the renderer writes an inline HTML node's literal as it is.
    std::string html = display ? "<span data-math-style=\"display\">" : "<span data-math-style=\"inline\">";
    escape_html(html, tex);
    html += "</span>";
    cmark_node* node = cmark_node_new(CMARK_NODE_HTML_INLINE);
    cmark_node_set_literal(node, html.c_str());
    // The unescaped TeX is kept beside the node so that plain_text can use it for heading ids and
    // text instead of the markup. It is moved last, once the HTML has been built from it.
    st.math_source.emplace(node, std::move(tex));
    return node;
}

cmark_node* text_node(const char* text) {
    cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(node, text);
    return node;
}

// At a "$": $…$ and $$…$$ (the opening "$" followed by no white space, the
// closing one preceded by none and followed by no digit), or $`…`$.
cmark_node* match_dollar(cmark_syntax_extension* ext, cmark_parser*, cmark_node*, unsigned char c,
                         cmark_inline_parser* ip) {
    // A null answer leaves the character to the parser, which writes it as ordinary text. On a
    // match the offset must be moved past the closer, or the same text would be parsed again.
    if (c != '$') return nullptr;
    Syntax::State& st = state_of(ext);
    cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
    const unsigned char* d = chunk->data;
    const int n = chunk->len;
    const int p = cmark_inline_parser_get_offset(ip);
    // Later "$" signs in the same text reuse the lists, so the scan is paid for once however many
    // openers there are.
    if (st.scan.data != d || st.scan.len != n) st.scan.build(d, n);

    if (p + 1 < n && d[p + 1] == '$') {
        // Starting at p + 3 demands at least one character of content. In "$$x$$" with p = 0 the
        // closer is at 3, the offset becomes 5 and the TeX is the one character at 2; "$$$$" finds
        // no closer.
        int close = MathScan::first_at_or_after(st.scan.twin, p + 3);
        if (close < 0) {
            // Taken whole, so the second "$" does not open inline math.
            cmark_inline_parser_set_offset(ip, p + 2);
            return text_node("$$");
        }
        cmark_inline_parser_set_offset(ip, close + 2);
        return math_node(st, std::string(reinterpret_cast<const char*>(d) + p + 2, close - p - 2), true);
    }
    if (p + 1 < n && d[p + 1] == '`') {
        int run = 0;
        while (p + 1 + run < n && d[p + 1 + run] == '`') ++run;
        // The closing run must be exactly as long as the opening one, so shorter or longer runs of
        // backticks can appear inside the math.
        auto it = st.scan.ticks.find(run);
        if (it == st.scan.ticks.end()) return nullptr;
        int close = MathScan::first_at_or_after(it->second, p + 1 + run);
        if (close < 0) return nullptr;
        std::string_view raw(reinterpret_cast<const char*>(d) + p + 1 + run, close - p - 1 - run);
        // Skips the closing run and the "$" after it: in "$`x`$" close is 3 and run is 1, so
        // parsing goes on at 5.
        cmark_inline_parser_set_offset(ip, close + run + 1);
        return math_node(st, code_span_text(raw), false);
    }
    if (p + 1 >= n || is_space(d[p + 1])) return nullptr;
    // Closers start at p + 2, so the content has at least one character: "$a$" at p = 0 closes at
    // 2 and yields "a".
    int close = MathScan::first_at_or_after(st.scan.single, p + 2);
    if (close < 0) return nullptr;
    cmark_inline_parser_set_offset(ip, close + 1);
    return math_node(st, std::string(reinterpret_cast<const char*>(d) + p + 1, close - p - 1), false);
}

// Starts a fresh line unless the buffer is empty or already ends in one, so block tags begin on
// their own line without blank lines piling up.
void cr(cmark_strbuf* html) {
    if (html->size && html->ptr[html->size - 1] != '\n') cmark_strbuf_putc(html, '\n');
}

void put(cmark_strbuf* html, std::string_view s) {
    cmark_strbuf_put(html, reinterpret_cast<const unsigned char*>(s.data()), static_cast<bufsize_t>(s.size()));
}

// Called on entering and on leaving a container node that carries this extension; its children are
// written by the renderer between the two calls. A node without a Mark writes nothing.
void render(cmark_syntax_extension* ext, cmark_html_renderer* renderer, cmark_node* node, cmark_event_type ev,
            int) {
    Syntax::State& st = state_of(ext);
    cmark_strbuf* html = renderer->html;
    auto found = st.marks.find(node);
    if (found == st.marks.end()) return;
    const Mark& m = found->second;
    const bool entering = ev == CMARK_EVENT_ENTER;
    std::string out;
    switch (m.kind) {
        case Mark::Kind::heading: {
            // Heading levels run from 1 to 6, so one digit is enough.
            const char level = static_cast<char>('0' + cmark_node_get_heading_level(node));
            if (entering) {
                cr(html);
                // The id goes on the heading and again in the anchor's href, both escaped from the
                // same string, so the link targets its own heading.
                out = std::string("<h") + level + " id=\"";
                escape_html(out, m.id);
                out += "\"><a href=\"#";
                escape_html(out, m.id);
                out += "\" aria-hidden=\"true\" class=\"anchor\" data-heading-content=\"";
                escape_html(out, m.text);
                out += "\"></a>";
            } else {
                out = std::string("</h") + level + ">\n";
            }
            break;
        }
        // A code block is a leaf and is visited once, on entering, so the opening and closing tags
        // are written together.
        case Mark::Kind::math_block: {
            cr(html);
            out = "<pre><code class=\"language-math\" data-math-style=\"display\">";
            const char* literal = cmark_node_get_literal(node);
            escape_html(out, literal ? literal : "");
            out += "</code></pre>\n";
            break;
        }
        case Mark::Kind::task_list: {
            const bool bullet = cmark_node_get_list_type(node) == CMARK_BULLET_LIST;
            if (entering) {
                cr(html);
                out = bullet ? "<ul class=\"contains-task-list\"" : "<ol class=\"contains-task-list\"";
                const int start = cmark_node_get_list_start(node);
                // A start of 1 is the HTML default and is left out; a list starting at 3 gets
                // start="3".
                if (!bullet && start != 1) out += " start=\"" + std::to_string(start) + "\"";
                out += ">\n";
            } else {
                out = bullet ? "</ul>\n" : "</ol>\n";
            }
            break;
        }
        case Mark::Kind::task_item:
            if (entering) {
                cr(html);
                out = m.checked ? "<li class=\"task-list-item\"><input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                                : "<li class=\"task-list-item\"><input type=\"checkbox\" disabled=\"\" /> ";
            } else {
                out = "</li>\n";
            }
            break;
        case Mark::Kind::alert:
            cr(html);
            if (entering) {
                out = std::string("<div class=\"markdown-alert markdown-alert-") + m.alert_type->type +
                      "\">\n<p class=\"markdown-alert-title\">" + m.alert_type->title + "</p>\n";
            } else {
                out = "</div>\n";
            }
            break;
        // The paragraph writes no <p> of its own: the <dt> and <dd> tags come from the boxes wrap
        // put inside it. A list spread over several paragraphs gets <dl> from the first and </dl>
        // from the last.
        case Mark::Kind::description_list:
            if (entering) {
                cr(html);
                if (m.opens) out = "<dl>\n";
            } else if (m.closes) {
                out = "</dl>\n";
            }
            break;
    }
    put(html, out);
}

// The blocks the passes look at, in document order, found in one walk that
// never enters a block's inline content (most of a document's nodes).
struct Blocks {
    // Pointers into the tree, not owned. They are gathered before any pass changes the tree, so a
    // later pass must not touch one that an earlier pass freed.
    std::vector<cmark_node*> quotes, paragraphs, code_blocks, items, headings;
};

bool is_block(cmark_node* n) { return (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK; }

Blocks collect_blocks(cmark_node* root) {
    Blocks found;
    for (cmark_node* n = root; n;) {
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_BLOCK_QUOTE: found.quotes.push_back(n); break;
            case CMARK_NODE_PARAGRAPH: found.paragraphs.push_back(n); break;
            case CMARK_NODE_CODE_BLOCK: found.code_blocks.push_back(n); break;
            case CMARK_NODE_ITEM: found.items.push_back(n); break;
            case CMARK_NODE_HEADING: found.headings.push_back(n); break;
            default: break;
        }
        cmark_node* child = cmark_node_first_child(n);
        // Testing the first child is enough, because a block holds either blocks or inlines, not a
        // mix.
        if (child && is_block(child)) {
            n = child;
            continue;
        }
        // Without stack or recursion: nesting is as deep as the file makes it.
        while (n && n != root && !cmark_node_next(n)) n = cmark_node_parent(n);
        // The climb stopped at the nearest ancestor with a next sibling, or at the root, where the
        // walk ends.
        n = n && n != root ? cmark_node_next(n) : nullptr;
    }
    return found;
}

bool is_break(cmark_node* n) {
    auto t = cmark_node_get_type(n);
    return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

// > [!NOTE] on the quote's first line, alone, makes the quote an alert.
// Answers the paragraphs it freed.
std::unordered_set<cmark_node*> find_alerts(Syntax::State& st, const std::vector<cmark_node*>& quotes) {
    std::unordered_set<cmark_node*> freed;
    for (cmark_node* quote : quotes) {
        cmark_node* para = cmark_node_first_child(quote);
        if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) continue;
        // The parser may split "[!NOTE]" into several text nodes, as brackets are special to it,
        // so their literals are joined before comparing.
        std::string first_line;
        std::vector<cmark_node*> marker;
        cmark_node* n = cmark_node_first_child(para);
        for (; n && !is_break(n); n = cmark_node_next(n)) {
            if (cmark_node_get_type(n) != CMARK_NODE_TEXT) break;
            first_line += literal_of(n);
            marker.push_back(n);
        }
        // The loop stopped on a node that is neither text nor a break, such as emphasis, so the
        // line holds more than a marker and the quote stays a quote.
        if (n && !is_break(n)) continue;
        const Alert* alert = nullptr;
        for (const Alert& a : kAlerts) {
            std::string want = std::string("[!") + a.marker + "]";
            // The size test comes first because std::equal reads as many characters from
            // first_line as want has. "[!note]" matches "[!NOTE]", but a trailing word does not.
            if (first_line.size() == want.size() &&
                std::equal(want.begin(), want.end(), first_line.begin(),
                           [](char w, char c) { return w == (c >= 'a' && c <= 'z' ? c - 32 : c); }))
                alert = &a;
        }
        if (!alert) continue;
        if (n) marker.push_back(n);  // the line break after the marker
        for (cmark_node* m : marker) cmark_node_free(m);
        // When the marker was the whole paragraph, nothing would remain but an empty <p>. The
        // address is handed back so that the description list pass skips it before reading the
        // node.
        if (!cmark_node_first_child(para)) {
            cmark_node_free(para);
            freed.insert(para);
        }
        // This is what sends the quote to render; without a Mark as well it would write no tags.
        cmark_node_set_syntax_extension(quote, st.ext);
        Mark m(Mark::Kind::alert);
        m.alert_type = alert;
        st.marks.insert_or_assign(quote, std::move(m));
    }
    return freed;
}

struct Line {
    cmark_node* first;  // null for an empty line
    cmark_node* last;
    cmark_node* brk;  // the break after it, if any
};

// Yields at least one line, even for an empty paragraph, and the last line has no break. "Term"
// over ": text" gives two lines, the first owning the break between them.
std::vector<Line> lines_of(cmark_node* para) {
    std::vector<Line> lines;
    Line cur{nullptr, nullptr, nullptr};
    for (cmark_node* n = cmark_node_first_child(para); n; n = cmark_node_next(n)) {
        if (is_break(n)) {
            cur.brk = n;
            lines.push_back(cur);
            cur = Line{nullptr, nullptr, nullptr};
        } else {
            if (!cur.first) cur.first = n;
            cur.last = n;
        }
    }
    lines.push_back(cur);
    return lines;
}

// A line that opens a definition begins ": " in the source; the raw line is
// asked too, because an escaped "\:" reaches the tree as the same text.
bool opens_definition(cmark_node* para, const std::vector<std::string_view>& raw, const Line& line) {
    // Expects para and raw to belong together. Emphasis or a link in front of the colon fails
    // here, since the first node must be text.
    if (!line.first || cmark_node_get_type(line.first) != CMARK_NODE_TEXT) return false;
    std::string_view lit = literal_of(line.first);
    if (lit.size() < 2 || lit[0] != ':' || (lit[1] != ' ' && lit[1] != '\t')) return false;
    int index = cmark_node_get_start_line(line.first) - cmark_node_get_start_line(para);
    if (index < 0 || static_cast<size_t>(index) >= raw.size()) return false;
    std::string_view r = raw[index];
    return r.size() >= 2 && r[0] == ':' && (r[1] == ' ' || r[1] == '\t');
}

// The views point into the paragraph's content buffer and must not outlive it. A final newline
// adds no empty line: "a\nb\n" and "a\nb" both give two.
std::vector<std::string_view> raw_lines(cmark_node* para) {
    std::vector<std::string_view> out;
    const char* content = cmark_node_get_string_content(para);
    std::string_view s = content ? content : "";
    while (!s.empty()) {
        size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// Wraps the nodes first..last of one paragraph in a <dt> or <dd>. They stay
// inside the paragraph, whose buffer their text points into.
void wrap(cmark_node* first, cmark_node* last, const char* open, const char* close) {
    // The custom inline node writes its enter and exit strings unescaped, so open and close must
    // be fixed markup and not document text.
    cmark_node* box = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    cmark_node_set_on_enter(box, open);
    cmark_node_set_on_exit(box, close);
    // The box takes its place before the nodes move, while first is still a child of the paragraph
    // and can mark the position.
    cmark_node_insert_before(first, box);
    for (cmark_node* n = first; n;) {
        // Read before the move, because appending n to the box unlinks it from its old siblings.
        cmark_node* next = n == last ? nullptr : cmark_node_next(n);
        cmark_node_append_child(box, n);
        n = next;
    }
}

// Call this only for a line that opens_definition accepted: it takes the first node to be text
// beginning with ":".
void strip_marker(Line& line) {
    std::string_view lit = literal_of(line.first);
    size_t k = 1;
    while (k < lit.size() && (lit[k] == ' ' || lit[k] == '\t')) ++k;
    if (k < lit.size()) {
        // Copied first, since lit points into the literal that the next call replaces. ":  x"
        // becomes "x".
        std::string rest(lit.substr(k));
        cmark_node_set_literal(line.first, rest.c_str());
    } else if (line.first == line.last) {
        // The node is kept, though empty, so the line still has a first node and wrap can produce
        // an empty <dd>.
        cmark_node_set_literal(line.first, "");
    } else {
        // Here the marker's text node held nothing else, as in ": *x*", so it goes and the
        // definition starts at the emphasis.
        cmark_node* gone = line.first;
        line.first = cmark_node_next(gone);
        cmark_node_free(gone);
    }
}

// Terms, each on a line of its own, then definitions opening ": ". Lines
// after a definition that do not open one continue it; a paragraph of
// definitions alone continues the list of the paragraph just before it.
void make_description_list(Syntax::State& st, cmark_node* para, const std::vector<Line>& given,
                           const std::vector<bool>& defs) {
    // A working copy, because strip_marker may move a line's first node. defs must have one entry
    // for each line.
    std::vector<Line> lines = given;
    size_t i = 0;
    while (i < lines.size()) {
        if (!defs[i]) {
            if (lines[i].first) wrap(lines[i].first, lines[i].last, "<dt>", "</dt>\n");
            // The break would show up between the boxes; the "\n" in the closing tag already
            // separates them.
            if (lines[i].brk) cmark_node_free(lines[i].brk);
            ++i;
            continue;
        }
        strip_marker(lines[i]);
        // With lines T, ": a", "more", ": b" the definition at 1 stretches to j = 2, giving one
        // <dt> and two <dd>, the first holding "a" and "more".
        size_t j = i;
        while (j + 1 < lines.size() && !defs[j + 1]) ++j;
        // Breaks inside a definition stay in it; the one after it goes.
        cmark_node* first = lines[i].first;
        // A line's first and last are both set or both null, so an empty last line leads to the
        // fallback on the definition's own first node.
        cmark_node* last = lines[j].last ? lines[j].last : lines[j].first;
        if (!last) last = first;
        if (first) wrap(first, last, "<dd>", "</dd>\n");
        if (lines[j].brk) cmark_node_free(lines[j].brk);
        i = j + 1;
    }
    cmark_node_set_syntax_extension(para, st.ext);
    Mark m(Mark::Kind::description_list);
    // A list paragraph directly before this one is joined: it gives up its closing tag and this
    // one opens none, so both end up in a single <dl>. This holds for paragraphs starting with a
    // term too.
    cmark_node* prev = cmark_node_previous(para);
    auto before = prev ? st.marks.find(prev) : st.marks.end();
    if (before != st.marks.end() && before->second.kind == Mark::Kind::description_list) {
        before->second.closes = false;
    } else {
        m.opens = true;
    }
    m.closes = true;
    st.marks.insert_or_assign(para, m);
}

// Depends on paragraphs being in document order: when a paragraph looks at its predecessor, that
// one has already been decided.
void find_description_lists(Syntax::State& st, const std::vector<cmark_node*>& paragraphs,
                            const std::unordered_set<cmark_node*>& freed) {
    for (cmark_node* para : paragraphs) {
        if (freed.count(para)) continue;
        std::vector<Line> lines = lines_of(para);
        std::vector<std::string_view> raw = raw_lines(para);
        std::vector<bool> defs(lines.size());
        bool any = false;
        // Assigns defs[i] first and then folds it into any; the loop does not stop early, because
        // make_description_list needs the full set.
        for (size_t i = 0; i < lines.size(); ++i) any |= defs[i] = opens_definition(para, raw, lines[i]);
        if (!any) continue;
        if (!defs[0]) {
            make_description_list(st, para, lines, defs);
            continue;
        }
        // The paragraph starts with a definition, so its term has to come from the paragraph just
        // before it; with none there, it stays an ordinary paragraph.
        cmark_node* prev = cmark_node_previous(para);
        if (!prev || cmark_node_get_type(prev) != CMARK_NODE_PARAGRAPH) continue;
        auto before = st.marks.find(prev);
        if (before == st.marks.end()) {
            std::vector<Line> terms = lines_of(prev);
            std::vector<std::string_view> prev_raw = raw_lines(prev);
            // Still unmarked although it holds a definition line, so it found no term itself and
            // cannot serve as a paragraph of terms.
            if (std::any_of(terms.begin(), terms.end(),
                            [&](const Line& l) { return opens_definition(prev, prev_raw, l); }))
                continue;
            // For "Apple", a blank line and ": fruit", this first makes "Apple" a list of its own;
            // the call below then joins the definition to it.
            make_description_list(st, prev, terms, std::vector<bool>(terms.size(), false));
        } else if (before->second.kind != Mark::Kind::description_list) {
            continue;
        }
        make_description_list(st, para, lines, defs);
    }
}

void find_math_blocks(Syntax::State& st, const std::vector<cmark_node*>& code_blocks) {
    for (cmark_node* code : code_blocks) {
        const char* info = cmark_node_get_fence_info(code);
        std::string_view s = info ? info : "";
        // Compares the first word of the info string, with case: "math x" counts and "mathml" does
        // not. Without a separator find_first_of gives npos, and min turns that into the full
        // length.
        s = s.substr(0, std::min(s.find_first_of(" \t\r\n"), s.size()));
        if (s != "math") continue;
        cmark_node_set_syntax_extension(code, st.ext);
        st.marks.insert_or_assign(code, Mark(Mark::Kind::math_block));
    }
}

void find_task_lists(Syntax::State& st, const std::vector<cmark_node*>& items) {
    cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
    if (!tasklist) return;
    for (cmark_node* item : items) {
        // The parser puts the tasklist extension on items that have a checkbox, so plain items in
        // the same list keep their usual rendering.
        if (cmark_node_get_syntax_extension(item) != tasklist) continue;
        Mark m(Mark::Kind::task_item);
        // Must be read before the extension is replaced below, because cmark recognises a task
        // item through the extension it carries.
        m.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
        cmark_node_set_syntax_extension(item, st.ext);
        st.marks.insert_or_assign(item, m);
        cmark_node* list = cmark_node_parent(item);
        // One task item is enough to take over the list; the test keeps its later items from
        // marking it again.
        if (list && !st.marks.count(list)) {
            cmark_node_set_syntax_extension(list, st.ext);
            st.marks.insert_or_assign(list, Mark(Mark::Kind::task_list));
        }
    }
}

// Markup such as emphasis adds nothing itself, but the text inside it is still visited. Raw inline
// HTML from the document is dropped, while "Area $x^2$" gives "Area x^2".
void plain_text(const Syntax::State& st, cmark_node* heading, std::string& out) {
    cmark_iter* it = cmark_iter_new(heading);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE: out += literal_of(n); break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK: out += ' '; break;
            case CMARK_NODE_HTML_INLINE: {
                auto tex = st.math_source.find(n);
                if (tex != st.math_source.end()) out += tex->second;
                break;
            }
            default: break;
        }
    }
    cmark_iter_free(it);
}

// Three headings "Setup" get "setup", "setup-1" and "setup-2". Numbered ids go into given too, so
// if "Setup 1" came first and took "setup-1", the second "Setup" moves on to "setup-2".
void find_headings(Syntax::State& st, const std::vector<cmark_node*>& headings) {
    std::unordered_set<std::string> given;
    // The suffix to try first for each base: suffixes below it are taken, so
    // a thousand headings of one name are not a million tries.
    std::unordered_map<std::string, int> next_suffix;
    for (cmark_node* heading : headings) {
        Mark m(Mark::Kind::heading);
        plain_text(st, heading, m.text);
        std::string base = heading_id_base(m.text);
        m.id = base;
        if (given.count(m.id)) {
            // A reference into the map, so the suffix the loop below ends on is remembered for the
            // next heading with this base. A new entry is 0, which means numbering starts at 1.
            int& k = next_suffix[base];
            if (k == 0) k = 1;
            while (given.count(m.id = base + "-" + std::to_string(k))) ++k;
        }
        given.insert(m.id);
        cmark_node_set_syntax_extension(heading, st.ext);
        st.marks.insert_or_assign(heading, std::move(m));
    }
}

}  // namespace

Syntax::Syntax() : state_(std::make_unique<State>()) {
    cmark_syntax_extension* ext = cmark_syntax_extension_new("tomel");
    cmark_mem* mem = cmark_get_default_mem_allocator();
    // The inline parser stops at special characters alone, so "$" must be listed for match_dollar
    // to be called. The list stores the character itself in the pointer value, not an address.
    cmark_syntax_extension_set_special_inline_chars(
        ext, cmark_llist_append(mem, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>('$'))));
    cmark_syntax_extension_set_match_inline_func(ext, match_dollar);
    cmark_syntax_extension_set_html_render_func(ext, render);
    // No free function is passed, because state_ owns the State and the extension merely borrows
    // it.
    cmark_syntax_extension_set_private(ext, state_.get(), nullptr);
    state_->ext = ext;
}

// Runs while state_ still exists, as members are destroyed after the destructor's body.
Syntax::~Syntax() { cmark_syntax_extension_free(cmark_get_default_mem_allocator(), state_->ext); }

cmark_syntax_extension* Syntax::extension() { return state_->ext; }

// Call once, after the parse and before rendering: find_headings needs the TeX that match_dollar
// stored, and render needs the Marks set here.
void Syntax::apply(cmark_node* document) {
    State& st = *state_;
    Blocks blocks = collect_blocks(document);
    // Alerts first: they may free a paragraph the later passes would visit.
    std::unordered_set<cmark_node*> freed = find_alerts(st, blocks.quotes);
    find_description_lists(st, blocks.paragraphs, freed);
    find_math_blocks(st, blocks.code_blocks);
    find_task_lists(st, blocks.items);
    find_headings(st, blocks.headings);
}

}  // namespace tomel::md
