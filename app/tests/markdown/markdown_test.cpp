// Markdown: the HTML shapes the viewer relies on, one table per extension;
// front matter, the block-quote cut and the size caps; paths from a document
// confined to their root; and the CommonMark examples as an outside judge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "markdown/markdown.h"
#include "test_files.h"

using namespace tomel;
using tomel::testing::TempDir;

namespace {

// Creates missing parent folders first, so a test can name a nested path such as
// repo/docs/sub/next.md without preparing it. An existing folder is no error.
void write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tomel::testing::write_file(path, bytes);
}

// Resolved paths come back with symbolic links followed, and the temporary folder may itself lie
// behind one, so expected paths go through the same step. The path must exist, or this throws.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A failed render is recorded as a test failure and yields an empty string, so the caller runs on.
// Its "holds" checks then fail too, while its "lacks" checks pass on the empty text.
std::string html_of(const std::string& markdown) {
    Result<std::string> r = render_markdown_html(markdown);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
}

// Counts matches that do not overlap, since each search resumes after the previous match. The
// needle must not be empty: the position would then never move on and the loop would not end.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// Markdown in; pieces the HTML must hold, and pieces it must not.
struct Shape {
    std::string markdown;
    std::vector<std::string> holds;
    // The default lets a row leave out its third list when nothing has to be absent.
    std::vector<std::string> lacks = {};
};

// Pieces are looked for one by one anywhere in the HTML, so their order is not checked. EXPECT
// keeps going after a miss, so one run reports every failing row, with its input and output.
void check(const std::vector<Shape>& table) {
    for (const Shape& s : table) {
        std::string html = html_of(s.markdown);
        for (const std::string& h : s.holds) EXPECT_NE(html.find(h), std::string::npos) << s.markdown << "\n→\n" << html << "\nlacks " << h;
        for (const std::string& l : s.lacks) EXPECT_EQ(html.find(l), std::string::npos) << s.markdown << "\n→\n" << html << "\nholds " << l;
    }
}

}  // namespace

// ---- shapes, one table per extension ------------------------------------------

TEST(MarkdownShapes, HeadingsCarryIdsAndAnEmptyAnchor) {
    // Ids are lowercased, lose punctuation and turn each space into a hyphen, so "Tips & tricks"
    // keeps two hyphens where the "&" stood. A repeated id gets the first free number: after a,
    // a-1 and a-1-1, the last "# a" becomes a-2 because a-1 is taken. The dotted capital İ
    // lowercases to an i plus a combining dot, which stays in the id.
    check({
        {"# Intro\n\n## Intro\n",
         {"<h1 id=\"intro\"><a href=\"#intro\" aria-hidden=\"true\" class=\"anchor\" data-heading-content=\"Intro\"></a>Intro</h1>",
          "<h2 id=\"intro-1\"><a href=\"#intro-1\""}},
        {"### Q&A: Part 2!", {"<h3 id=\"qa-part-2\">"}},
        {"# Tips & tricks", {"<h1 id=\"tips--tricks\">"}},
        {"# a\n# a-1\n# a", {"id=\"a\"", "id=\"a-1\"", "id=\"a-2\""}},
        {"# a\n# a\n# a-1\n# a", {"id=\"a\"", "id=\"a-1\"", "id=\"a-1-1\"", "id=\"a-2\""}},
        {"Setext *em* `code`\n===", {"<h1 id=\"setext-em-code\">", "<em>em</em>"}},
        {"# Größe İst Ωmega_1", {"id=\"größe-i\xCC\x87st-ωmega_1\""}},
        {"# [link](x) ![alt](p.png) $e^x$", {"id=\"link-alt-ex\"", "data-heading-content=\"link alt e^x\""}},
        {"> # In a quote\n- # In a list", {"<h1 id=\"in-a-quote\">", "<h1 id=\"in-a-list\">"}},
    });
    // "^" is a symbol: the id keeps none of it.
    EXPECT_EQ(heading_id_base("e^x"), "ex");
    // The base is the id before any number is added for repeats; it depends on the heading's text
    // alone.
    EXPECT_EQ(heading_id_base("Q&A: Part 2!"), "qa-part-2");
    // The underscore stays and the dash goes, but both spaces around the dash become hyphens,
    // hence two in a row.
    EXPECT_EQ(heading_id_base("under_score – dash"), "under_score--dash");
}

TEST(MarkdownShapes, HeadingIdsFollowTheTextRule) {
    // A heading made only of punctuation has an empty base. Numbering still applies to it, so the
    // second one becomes "-1".
    check({{"# e^x", {"id=\"ex\""}}, {"# 1. Über", {"id=\"1-über\""}}, {"# !!!\n# ???", {"id=\"\"", "id=\"-1\""}}});
}

TEST(MarkdownShapes, DollarMathAndMathWrittenAsCode) {
    // A single dollar opens math only when no space follows it, and closes it only when no space
    // comes before and no digit after. That is why "$5 and $10" stays text: the second dollar has
    // a space before it and a digit after it. In the form with backticks, one space of padding on
    // each side is dropped, as in a code span.
    check({
        {"Inline $a<b$ here.", {"<span data-math-style=\"inline\">a&lt;b</span>"}},
        {"Display $$\\sum_i x_i$$ here.", {"<span data-math-style=\"display\">\\sum_i x_i</span>"}},
        {"$$\nx^2\n$$", {"<span data-math-style=\"display\">\nx^2\n</span>"}},
        {"Code form $`\\frac{a}{b}`$.", {"<span data-math-style=\"inline\">\\frac{a}{b}</span>"}},
        {"Code form $`` a`b ``$.", {"<span data-math-style=\"inline\">a`b</span>"}},
        {"```math\nE = mc^2\n```", {"<pre><code class=\"language-math\" data-math-style=\"display\">E = mc^2\n</code></pre>"}},
        {"Emphasis stays outside: $a*b*c$", {"data-math-style=\"inline\">a*b*c</span>"}, {"<em>"}},
        {"Costs $5 and $10.", {"Costs $5 and $10."}, {"data-math-style"}},
        {"Not math: $ x$ and $x $ and $x$5.", {"$ x$ and $x $ and $x$5."}, {"data-math-style"}},
        {"Escaped: \\$x$ stays.", {"$x$ stays."}, {"data-math-style"}},
        {"In code: `$x$`", {"<code>$x$</code>"}, {"data-math-style"}},
        {"Unclosed $$x and $`y`", {"$$x and $<code>y</code>"}, {"data-math-style"}},
        {"| a |\n|---|\n| $x$ |", {"<td><span data-math-style=\"inline\">x</span></td>"}},
    });
}

TEST(MarkdownShapes, AlertsFromQuotesOpeningWithAMarker) {
    // The marker must stand alone on the quote's first line, in either case. Text after it, an
    // unknown word, or a marker further down leaves an ordinary block quote with the marker still
    // visible as text.
    check({
        {"> [!NOTE]\n> Read *this*.",
         {"<div class=\"markdown-alert markdown-alert-note\">\n<p class=\"markdown-alert-title\">Note</p>\n<p>Read <em>this</em>.</p>\n</div>"},
         {"<blockquote>", "[!NOTE]"}},
        {"> [!TIP]\n> t", {"markdown-alert markdown-alert-tip", ">Tip</p>"}},
        {"> [!important]\n> i", {"markdown-alert markdown-alert-important", ">Important</p>"}},
        {"> [!WARNING]\n>\n> w", {"markdown-alert markdown-alert-warning", ">Warning</p>\n<p>w</p>"}},
        {"> [!CAUTION]\n> c", {"markdown-alert markdown-alert-caution", ">Caution</p>"}},
        {"> [!NOTE] on one line", {"<blockquote>", "[!NOTE] on one line"}, {"markdown-alert"}},
        {"> [!OTHER]\n> x", {"<blockquote>", "[!OTHER]"}, {"markdown-alert"}},
        {"> text\n> [!NOTE]", {"<blockquote>"}, {"markdown-alert"}},
    });
}

TEST(MarkdownShapes, DescriptionLists) {
    // A definition needs a colon followed by a space and a paragraph before it to supply the
    // terms. Each line of that paragraph becomes a term of its own, so "One" and "Two" give two.
    // Blank lines between term and definition are allowed and add no paragraphs inside the
    // definition.
    check({
        {"Term\n: Definition", {"<dl>\n<dt>Term</dt>\n<dd>Definition</dd>\n</dl>"}},
        {"One\nTwo\n: First\n: Second *em*\n  goes on",
         {"<dt>One</dt>\n<dt>Two</dt>\n<dd>First</dd>\n<dd>Second <em>em</em>\ngoes on</dd>\n</dl>"}},
        {"Loose\n\n: Meaning\n\n: Another", {"<dl>\n<dt>Loose</dt>\n<dd>Meaning</dd>\n<dd>Another</dd>\n</dl>"}},
        {"Escaped\n\\: not a definition", {"<p>Escaped\n: not a definition</p>"}, {"<dl>"}},
        {"Ratio:\n:not spaced", {"<p>"}, {"<dl>"}},
        {": alone at the start", {"<p>: alone at the start</p>"}, {"<dl>"}},
        {"> Quoted\n> : term's definition", {"<blockquote>\n<dl>\n<dt>Quoted</dt>\n<dd>term's definition</dd>"}},
    });
}

TEST(MarkdownShapes, TaskListsCarryTheirClasses) {
    // One task item is enough to mark the whole list, while its plain items stay unmarked. An
    // ordered list keeps its start number after the class. Only a space, x or X between the
    // brackets is shown to make a checkbox; "[y]" stays text.
    check({
        {"- [x] done\n- [ ] open\n- plain",
         {"<ul class=\"contains-task-list\">",
          "<li class=\"task-list-item\"><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>",
          "<li class=\"task-list-item\"><input type=\"checkbox\" disabled=\"\" /> open</li>", "<li>plain</li>"}},
        {"3. [X] third", {"<ol class=\"contains-task-list\" start=\"3\">", "checked=\"\""}},
        {"- plain\n- list", {"<ul>\n"}, {"contains-task-list", "task-list-item"}},
        {"- [y] not a task", {"<li>[y] not a task</li>"}, {"task-list-item"}},
    });
}

TEST(MarkdownShapes, GfmExtensionsAndCode) {
    // Only the first word of a fence's info string becomes the language class, so "ignore" must
    // not turn up anywhere. A picture alone in a paragraph stays in that paragraph and is not
    // turned into a figure.
    check({
        {"| a | b |\n|---|:-:|\n| 1 | 2 |",
         {"<table>", "<th>a</th>", "<th align=\"center\">b</th>", "<td align=\"center\">2</td>"}},
        {"~~gone~~", {"<del>gone</del>"}},
        {"See www.example.org and https://x.org/p?q=1 or me@example.org.",
         {"<a href=\"http://www.example.org\">www.example.org</a>", "<a href=\"https://x.org/p?q=1\">",
          "<a href=\"mailto:me@example.org\">"}},
        {"Said[^n].\n\n[^n]: The note.",
         {"<sup class=\"footnote-ref\"><a href=\"#fn-n\" id=\"fnref-n\" data-footnote-ref>1</a></sup>",
          "<section class=\"footnotes\" data-footnotes>", "<li id=\"fn-n\">"}},
        {"```rust ignore\nfn x() {}\n```", {"<pre><code class=\"language-rust\">fn x() {}\n</code></pre>"}, {"lang=", "ignore"}},
        {"```\nplain\n```", {"<pre><code>plain\n</code></pre>"}, {"class="}},
        {"![alt](p.png)", {"<p><img src=\"p.png\" alt=\"alt\" /></p>"}, {"<figure"}},
    });
}

TEST(MarkdownShapes, RawHtmlAndAddressesPassAsWritten) {
    // The absent pieces are the traces cmark-gfm leaves when it drops raw HTML or escapes the
    // opening bracket of certain tags; either setting would change this output. The stars around
    // "raw" stay because a div line opens an HTML block, in which Markdown is not parsed.
    check({
        {"<script>alert(1)</script>", {"<script>alert(1)</script>"}, {"raw HTML omitted", "&lt;script"}},
        {"<iframe src=\"x\"></iframe> <textarea></textarea> <style>p{}</style>",
         {"<iframe src=\"x\"></iframe>", "<textarea></textarea>"}, {"&lt;iframe", "&lt;textarea"}},
        {"<div onclick=\"x()\">*raw*</div>", {"<div onclick=\"x()\">*raw*</div>"}},
        {"[x](javascript:alert(1)) ![y](data:image/png;base64,AA==)",
         {"<a href=\"javascript:alert(1)\">", "<img src=\"data:image/png;base64,AA==\""}},
    });
}

TEST(MarkdownShapes, SettingsThatStayOff) {
    // Each row writes the syntax of one or more options and expects it back as plain text, so an
    // option switched on by mistake shows up here. Quote marks are still escaped, as HTML needs,
    // but not curled.
    check({
        {"\"quotes\" -- dashes...", {"&quot;quotes&quot; -- dashes..."}, {"&ldquo;", "&ndash;", "&hellip;"}},
        {"soft\nbreak", {"soft\nbreak"}, {"<br"}},
        {"^sup^ ==mark== ||spoiler|| [[wiki]]", {"^sup^ ==mark== ||spoiler|| [[wiki]]"}, {"<sup>", "<mark>"}},
        {"# h\n\npara", {"<p>para</p>"}, {"data-sourcepos"}},
        {"custom:thing and xmpp:me", {"custom:thing and xmpp:me"}, {"<a "}},
        {"\\*escaped\\*", {"*escaped*"}, {"<span"}},
    });
}

// The passes find their blocks wherever containers put them, however deep.
TEST(MarkdownShapes, BlocksInsideContainers) {
    std::string deep;
    // 20000 nested list markers make a tree thousands of levels deep. A pass that called itself
    // once per level could run out of stack here, so work on the tree has to manage without such
    // recursion.
    for (int i = 0; i < 20000; ++i) deep += "- ";
    check({
        {"- [x] done\n- item\n\n  > ```math\n  > x\n  > ```\n  >\n  > ### In a quote\n  >\n  > Term\n  > : Meaning",
         {"task-list-item", "data-math-style=\"display\"", "<h3 id=\"in-a-quote\">", "<dt>Term</dt>"}},
        {"| a |\n|---|\n| b |\n\n# After the table", {"<h1 id=\"after-the-table\">"}},
        {"Text[^1]\n\n[^1]: > [!TIP]\n    > note", {"markdown-alert-tip"}},
        {"> [!NOTE]\n\nTerm\n: after a freed marker", {"markdown-alert-note", "<dt>Term</dt>"}},
        {deep + "# Deep", {"<h1 id=\"deep\">"}},
    });
}

// Markup of every kind at once, cut and nested at random: no crash, always HTML.
TEST(MarkdownShapes, RendersAnyMixtureOfItsSyntax) {
    // The pieces are openers, closers and line endings rather than whole constructs, so most joins
    // leave something unclosed or badly nested. The lone "\r" is there because it ends a line too.
    const char* pieces[] = {"$", "$$", "`", "$`", "`$", ": ", "\n", "\n\n", "> ", "[!NOTE]", "|", "---", "- [ ] ",
                            "# ", "*", "_", "[^1]", "[^1]: ", "<div>", "\\", "x", "Term", "```math\n", "~~", "\r"};
    // The fixed seed gives the same 400 documents on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int doc = 0; doc < 400; ++doc) {
        std::string md;
        for (int i = 0; i < 60; ++i) {
            // Unsigned arithmetic wraps at 32 bits, which is defined behaviour and part of the
            // generator. The next line drops the low 16 bits because the low bits of such a
            // generator repeat after short periods.
            seed = seed * 1103515245 + 12345;
            md += pieces[(seed >> 16) % (sizeof pieces / sizeof *pieces)];
        }
        // Only success is asked for, not a particular shape. The assertion stops at the first
        // document that fails and prints it.
        Result<std::string> r = render_markdown_html(md);
        ASSERT_TRUE(r) << md;
    }
}

// ---- front matter and the block-quote cut ------------------------------------

TEST(MarkdownFrontMatter, OpenerAndCloserLines) {
    struct Case {
        std::string text;
        // No value means the text has no front matter, which differs from an empty string: "---"
        // followed directly by "---" is front matter with nothing in it.
        std::optional<std::string> front;
    };
    // The opener must be the very first line and exactly "---"; the closer is "---" or "...", also
    // as the last line without a line ending. A trailing space spoils either one. The text found
    // leaves out both marker lines but keeps its own line endings, "\r\n" included.
    std::vector<Case> cases = {
        {"---\ntitle: x\n---\nbody", "title: x\n"},
        {"---\r\ntitle: x\r\n---\r\nbody", "title: x\r\n"},
        {"---\ntitle: x\n...\nbody", "title: x\n"},
        {"---\n---\nbody", ""},
        {"---\na: 1\n---", "a: 1\n"},
        {"---\ntitle: x\n--- \nbody", std::nullopt},
        {"--- \ntitle: x\n---\n", std::nullopt},
        {"---\ntitle: never closed\n", std::nullopt},
        {"\n---\ntitle: x\n---\n", std::nullopt},
        {"text\n---\n", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<FrontMatter> fm = find_front_matter(c.text);
        // This must stop the test on a mismatch: the next line reads the expected value whenever
        // something was found, and that is valid only if both sides have one.
        ASSERT_EQ(fm.has_value(), c.front.has_value()) << c.text;
        if (fm) EXPECT_EQ(fm->text, *c.front) << c.text;
    }
}

TEST(MarkdownFrontMatter, LeftOutOfTheHtml) {
    std::string html = html_of("---\ntitle: x\n---\n# Body\n");
    EXPECT_EQ(html.find("title"), std::string::npos) << html;
    EXPECT_NE(html.find("<h1 id=\"body\">"), std::string::npos) << html;
    // Never closed: the dashes are the document's own.
    EXPECT_NE(html_of("---\ntitle: x\n").find("<hr />"), std::string::npos);
}

TEST(MarkdownQuoteCut, MoreThan32MarkersAreCut) {
    std::string forty(40, '>');
    // Of the 40 markers 32 stay; the other 8 and the blanks after them are replaced by one space.
    // The lines around it keep their own endings, both "\n" and "\r\n".
    std::optional<std::string> cut = cut_quote_markers("a\n" + forty + " word\r\nz");
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "a\n" + std::string(32, '>') + " word\r\nz");
    // No value means there was nothing to cut, so the caller can go on with its own text. Exactly
    // 32 markers is still within the limit.
    EXPECT_EQ(cut_quote_markers("> > > three\n" + std::string(32, '>') + " thirty-two\n"), std::nullopt);
    // The whole leading run goes, spaces and tabs included.
    EXPECT_EQ(*cut_quote_markers(std::string(20, '>') + " \t" + std::string(20, '>') + "x"), std::string(32, '>') + " x");
    // A lone "\r" ends a line for the renderer, so it does here.
    EXPECT_EQ(*cut_quote_markers("a\r" + forty + "b\r"), "a\r" + std::string(32, '>') + " b\r");

    // The renderer must see the 32 markers that are left as 32 nested quotes, with the word still
    // a paragraph inside the innermost one.
    std::string html = html_of(*cut_quote_markers(forty + " word"));
    EXPECT_EQ(count_of(html, "<blockquote>"), 32u);
    EXPECT_NE(html.find("<p>word</p>"), std::string::npos);
}

// ---- the table budget ----------------------------------------------------------

namespace {
// Builds a header and a delimiter row of the given width, then repeats row_text as it stands,
// which may have fewer or more cells. table(3, 2, "a") gives "|h|h|h|", "|-|-|-|", "a" and "a".
std::string table(size_t columns, size_t rows, const std::string& row_text, const char* eol = "\n") {
    std::string head = "|", delim = "|";
    for (size_t i = 0; i < columns; ++i) head += "h|", delim += "-|";
    std::string t = head + eol + delim + eol;
    for (size_t r = 0; r < rows; ++r) t += row_text + eol;
    return t;
}
}  // namespace

TEST(MarkdownTableBudget, WideAndAutocompletedTablesAreRefused) {
    // The column limit is inclusive: a table exactly that wide passes and one more column is
    // refused.
    EXPECT_FALSE(table_budget_exceeded(table(kMarkdownMaxTableColumns, 2, "|a|b|")));
    EXPECT_TRUE(table_budget_exceeded(table(kMarkdownMaxTableColumns + 1, 2, "|a|b|")));
    // Short rows are filled to the header's width, cell by cell.
    EXPECT_TRUE(table_budget_exceeded(table(200, kMarkdownMaxTableCells / 200, "a")));
    // With 200 columns, the header's 200 cells come on top of a body that fills the cap when it
    // has cap / 200 rows, so the case above goes over. Two rows fewer leave the sum below the cap,
    // even though the written text holds one cell per row.
    EXPECT_FALSE(table_budget_exceeded(table(200, kMarkdownMaxTableCells / 200 - 2, "a")));
    // Cells past the header's are still parsed.
    EXPECT_TRUE(table_budget_exceeded(table(2, 1, std::string(kMarkdownMaxTableColumns + 2, '|'))));
    // Every table of the document counts, and so do tables in quotes and lists.
    std::string half = table(100, kMarkdownMaxTableCells / 200, "a");
    // Each of the three tables stands for about half the allowed cells, so only a sum over the
    // whole document can refuse this.
    EXPECT_TRUE(table_budget_exceeded(half + "\n" + half + "\n" + half));
    std::string quoted = "> x\n> |";
    for (int i = 0; i < 300; ++i) quoted += "-|";
    // The line above the delimiter row has a single cell, so the refusal has to come from the 300
    // cells of the delimiter row itself.
    EXPECT_TRUE(table_budget_exceeded(quoted));
    // Old Mac line endings make the same table.
    EXPECT_TRUE(table_budget_exceeded(table(kMarkdownMaxTableColumns + 1, 2, "|a|", "\r")));
    // Lines that only look blank to a looser eye do not end a table.
    EXPECT_TRUE(table_budget_exceeded(table(200, kMarkdownMaxTableCells / 200, "\v")));
    // Pipes without a delimiter row make no table.
    EXPECT_FALSE(table_budget_exceeded(std::string(5000, '|') + "\n" + std::string(5000, '|')));
    // Here "---" underlines a heading, so the pipes after it belong to no table.
    EXPECT_FALSE(table_budget_exceeded("Heading\n---\n" + std::string(5000, '|')));

    // The renderer applies the budget itself, so callers need no check of their own. Its message
    // carries no file name; markdown_render puts that in front.
    Result<std::string> r = render_markdown_html(table(kMarkdownMaxTableColumns + 1, 2, "|a|"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "it is too large to show");
    EXPECT_NE(html_of(table(kMarkdownMaxTableColumns, 2, "|a|")).find("<table>"), std::string::npos);
}

// ---- markdown_render on files ----------------------------------------------------

TEST(MarkdownRender, AnswersHtmlAndFrontMatter) {
    TempDir dir;
    write(dir / "notes.md", "---\ntitle: x\n---\n# Hi\n");
    Result<MarkdownRendered> r = markdown_render(FileRef::path(dir / "notes.md"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->front_matter, std::optional<std::string>("title: x\n"));
    EXPECT_NE(r->html.find("<h1 id=\"hi\">"), std::string::npos);

    write(dir / "bom.md", "\xEF\xBB\xBF");
    // A file holding nothing but a byte-order mark counts as empty: the mark must not come out as
    // a paragraph.
    r = markdown_render(FileRef::path(dir / "bom.md"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->html, "");
    EXPECT_EQ(r->front_matter, std::nullopt);

    // The byte-order mark does not hide the front matter.
    write(dir / "bomfm.md", "\xEF\xBB\xBF---\na: 1\n---\n");
    EXPECT_EQ(markdown_render(FileRef::path(dir / "bomfm.md"))->front_matter, std::optional<std::string>("a: 1\n"));
}

TEST(MarkdownRender, FailuresNameTheDocument) {
    TempDir dir;
    write(dir / "bad.md", "ok \xC3\x28");
    // The byte C3 opens a two-byte sequence and 28 cannot continue one, so the whole document is
    // refused rather than shown with a replacement character.
    EXPECT_EQ(markdown_render(FileRef::path(dir / "bad.md")).error(), "bad.md cannot be shown: it is not text in UTF-8");
    EXPECT_EQ(markdown_render(FileRef::path(dir / "gone.md")).error(),
              "gone.md cannot be shown: it cannot be read (entity not found)");
    // A content address has no file name to show, so the message falls back to a fixed one and
    // leaves the address out.
    EXPECT_EQ(markdown_render(FileRef::content_address("content://x/y")).error(),
              "Document.pdf cannot be shown: this system does not open documents by content address");
}

TEST(MarkdownRender, SizeCaps) {
    TempDir dir;
    std::string exact(kMarkdownMaxFile, 'a');
    write(dir / "exact.md", exact);
    Result<MarkdownRendered> r = markdown_render(FileRef::path(dir / "exact.md"));
    ASSERT_TRUE(r) << r.error();
    // The input is one long line, so the output is the same bytes inside a single paragraph. The
    // sum also shows that a file of exactly the maximum size is neither refused nor cut short.
    EXPECT_EQ(r->html.size(), kMarkdownMaxFile + std::string("<p></p>\n").size());

    write(dir / "over.md", exact + "a");
    EXPECT_EQ(markdown_render(FileRef::path(dir / "over.md")).error(),
              "over.md cannot be shown: it is larger than 16 MB, which is more than Tomel shows as Markdown");

    // Each quote mark is written as six bytes: the HTML passes its 64 MiB.
    write(dir / "quotes.md", std::string(kMarkdownMaxHtml / 6 + 1, '"'));
    // 64 MiB / 6 + 1 is 11184811 quote marks, which become 67108866 bytes, two more than the
    // limit. The file itself is below the 16 MB cap, so it is the limit on the HTML that refuses
    // it.
    EXPECT_EQ(markdown_render(FileRef::path(dir / "quotes.md")).error(), "quotes.md cannot be shown: it is too large to show");
}

TEST(MarkdownRender, AnswerAsJson) {
    EXPECT_EQ(markdown_rendered_json({"<p>\"a\"</p>\n", "t: x\n"}),
              "{\"html\":\"<p>\\\"a\\\"</p>\\n\",\"frontMatter\":\"t: x\\n\"}");
    // Missing front matter is written as null, so the key is present in both answers.
    EXPECT_EQ(markdown_rendered_json({"", std::nullopt}), "{\"html\":\"\",\"frontMatter\":null}");
}

// ---- paths from the document -------------------------------------------------------

TEST(MarkdownPaths, PercentDecoding) {
    // Decoding happens on bytes, so two escapes can form one character, as in the next line. It
    // also turns "%2e%2E" into "..", which is why paths have to be checked after decoding and not
    // before.
    EXPECT_EQ(percent_decode_link("a%20b.png"), "a b.png");
    EXPECT_EQ(percent_decode_link("%C3%bc.png"), "\xC3\xBC.png");
    EXPECT_EQ(percent_decode_link("%2e%2E/x"), "../x");
    EXPECT_EQ(percent_decode_link("100%"), "100%");
    // A percent sign without two hex digits after it stays as written and is no error.
    EXPECT_EQ(percent_decode_link("%4"), "%4");
    EXPECT_EQ(percent_decode_link("%zz%4g"), "%zz%4g");
    // The decoded bytes must be UTF-8 again; FF never is, so it becomes the replacement character
    // U+FFFD.
    EXPECT_EQ(percent_decode_link("%FF.png"), "\xEF\xBF\xBD.png");
}

namespace {

// repo/.git, repo/docs/doc.md and what the document names; outside/ beside repo.
struct Tree {
    // Must stay the first member: the paths below are built from it in order of declaration, and
    // it is destroyed after them.
    TempDir dir;
    std::string repo = dir / "repo", docs = dir / "repo/docs", doc = dir / "repo/docs/doc.md";
    // An empty .git folder is enough to make repo the root for pictures. With false the tree is
    // the same but for that folder.
    Tree(bool git = true) {
        if (git) std::filesystem::create_directories(repo + "/.git");
        write(doc, "# Doc\n");
        write(docs + "/pic.png", "PNG");
        write(docs + "/x.PNG", "upper");
        write(docs + "/x.tiff", "tiff");
        write(repo + "/pics/a b.png", "spaced");
        write(repo + "/secret.txt", "secret");
        write(repo + "/next.md", "# Next\n");
        write(docs + "/sub/next.md", "# Sub\n");
        write(docs + "/notes.txt", "text");
        write(dir / "outside/evil.png", "evil");
        // The link lies inside the root while its target lies outside, so only a check on the
        // resolved path can tell.
        std::filesystem::create_symlink(dir / "outside/evil.png", docs + "/out.png");
        // Relative targets count from the link's own folder, docs. This one ends at
        // repo/secret.txt: inside the repository, but no picture.
        std::filesystem::create_symlink("../secret.txt", docs + "/masked.png");
        std::filesystem::create_symlink("../next.md", docs + "/alias.md");
        // The target stays inside docs, so the root check passes and only the type of the resolved
        // file can refuse it.
        std::filesystem::create_symlink("notes.txt", docs + "/text.md");
        // The name ends like a picture's but it is a folder, so a check on the name alone would
        // let it through.
        std::filesystem::create_directories(docs + "/folder.png");
    }
    FileRef ref() const { return FileRef::path(doc); }
};

// Thirty steps are meant to be more than the depth of the temporary folder. Going up from the top
// folder stays there, so the path ends at a file that exists and the answer is "outside", not "not
// there".
std::string up_to_root() {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "../";
    return s;
}

}  // namespace

TEST(MarkdownPaths, HostileLinksAreRefused) {
    Tree t;
    // The root here is docs, not the repository, so "../secret.txt" counts as outside even though
    // it lies in the same repository.
    const std::string root = t.docs;
    struct Case {
        std::string link, error;
    };
    std::string encoded_up;
    for (int i = 0; i < 30; ++i) encoded_up += "%2e%2E/";
    // Messages quote the decoded link. Shape comes first: an absolute path, a backslash path, a
    // colon, a zero byte or an empty link is refused whatever the disk holds. Then the file must
    // exist, so "..%2F..%2Fsecret.txt" is "not there" although it also points outside. The root
    // check and the check for a regular file follow.
    std::vector<Case> cases = {
        {up_to_root() + "etc/passwd", up_to_root() + "etc/passwd is outside the folder Tomel reads from"},
        {encoded_up + "etc/passwd", up_to_root() + "etc/passwd is outside the folder Tomel reads from"},
        {"..%2F..%2Fsecret.txt", "../../secret.txt is not there"},
        {"../secret.txt", "../secret.txt is outside the folder Tomel reads from"},
        {"/etc/passwd", "/etc/passwd is not a path next to the document"},
        {"%2Fetc%2Fpasswd", "/etc/passwd is not a path next to the document"},
        {"\\\\server\\share\\x.png", "\\\\server\\share\\x.png is not a path next to the document"},
        {"C:x.md", "C:x.md is not a path next to the document"},
        {"sub/a:b.png", "sub/a:b.png is not a path next to the document"},
        {"a%00b.png", std::string("a\0b.png", 7) + " is not a path next to the document"},
        {"", " is not a path next to the document"},
        {"out.png", "out.png is outside the folder Tomel reads from"},
        {"missing.png", "missing.png is not there"},
        {"folder.png", "folder.png is not a file"},
        {".", ". is not a file"},
    };
    for (const Case& c : cases) {
        Result<std::string> r = resolve_beside_document(t.doc, c.link, root);
        ASSERT_FALSE(r) << c.link << " → " << *r;
        EXPECT_EQ(r.error(), c.error) << c.link;
    }
    // A ".." is not refused for itself: what counts is where the path ends. The answer is the
    // resolved path, not the link joined to the folder.
    Result<std::string> ok = resolve_beside_document(t.doc, "sub/../pic.png", root);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, canonical(t.docs + "/pic.png"));
    EXPECT_EQ(resolve_beside_document("/", "x.png", "/").error(), "the document has no folder");
    EXPECT_EQ(resolve_beside_document(t.doc, "pic.png", t.dir / "nowhere").error(), "the document's folder cannot be read");
}

TEST(MarkdownPicture, ReadsPicturesInsideTheRepository) {
    Tree t;
    // The path leaves docs but stays in the repository, whose .git folder sets the root. The
    // escape shows that markdown_picture decodes the link itself.
    Result<std::string> r = markdown_picture(t.ref(), "../pics/a%20b.png");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "spaced");
    // The extension is compared without regard to case.
    EXPECT_EQ(*markdown_picture(t.ref(), "x.PNG"), "upper");
    EXPECT_EQ(markdown_picture(t.ref(), "x.tiff").error(), "x.tiff is not a picture");
    // The resolved file decides, not the name the document wrote.
    EXPECT_EQ(markdown_picture(t.ref(), "masked.png").error(), "masked.png is not a picture");
    EXPECT_EQ(markdown_picture(t.ref(), "out.png").error(), "out.png is outside the folder Tomel reads from");
    EXPECT_EQ(markdown_picture(t.ref(), "../../outside/evil.png").error(),
              "../../outside/evil.png is outside the folder Tomel reads from");
    EXPECT_EQ(markdown_picture(FileRef::content_address("content://a/b"), "pic.png").error(),
              "pictures beside this document cannot be read");
    // Reading a pipe would hold the command thread until someone writes to it.
    ASSERT_EQ(mkfifo((t.docs + "/pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(markdown_picture(t.ref(), "pipe.png").error(), "pipe.png is not a file");
}

TEST(MarkdownPicture, WithoutARepositoryTheRootIsTheDocumentsFolder) {
    Tree t(false);
    EXPECT_EQ(*markdown_picture(t.ref(), "pic.png"), "PNG");
    // The file exists and was readable in the test above; only the missing .git moves the root
    // down to docs.
    EXPECT_EQ(markdown_picture(t.ref(), "../pics/a%20b.png").error(), "../pics/a b.png is outside the folder Tomel reads from");
}

TEST(MarkdownPicture, SizeCap) {
    Tree t;
    write(t.docs + "/exact.png", std::string(kMarkdownMaxPicture, 'p'));
    write(t.docs + "/big.png", std::string(kMarkdownMaxPicture + 1, 'p'));
    EXPECT_EQ(markdown_picture(t.ref(), "exact.png")->size(), kMarkdownMaxPicture);
    // This message quotes the link as the document wrote it, escape included, while the path
    // errors quote it decoded.
    EXPECT_EQ(markdown_picture(t.ref(), "big%2Epng").error(), "big%2Epng is too large to show");
}

TEST(MarkdownOpenLinked, RegistersMarkdownFilesBelowTheDocument) {
    Tree t;
    Files files;
    Result<Chosen> c = markdown_open_linked(files, t.ref(), "sub/next.md");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->name, "next.md");
    Result<FileRef> ref = lookup_open_file(files, c->id);
    ASSERT_TRUE(ref);
    // The id leads to the resolved path, so later commands on it work from the linked file's own
    // folder, docs/sub.
    EXPECT_EQ(*ref, FileRef::path(canonical(t.docs + "/sub/next.md")));
}

TEST(MarkdownOpenLinked, RefusalsRegisterNothing) {
    Tree t;
    Files files;
    struct Case {
        std::string link, error;
    };
    // alias.md and text.md have Markdown names but are links: the first ends outside docs and the
    // second at a .txt file, so the resolved path decides here as well.
    std::vector<Case> cases = {
        // Its root is the document's own folder, even inside a repository.
        {"../next.md", "../next.md is outside the folder Tomel reads from"},
        {"alias.md", "alias.md is outside the folder Tomel reads from"},
        {"notes.txt", "notes.txt is not a Markdown file"},
        {"text.md", "text.md is not a Markdown file"},
        {"/x.md", "/x.md is not a path next to the document"},
        {"C:x.md", "C:x.md is not a path next to the document"},
        {"sub", "sub is not a file"},
    };
    for (const Case& c : cases) EXPECT_EQ(markdown_open_linked(files, t.ref(), c.link).error(), c.error) << c.link;
    EXPECT_EQ(markdown_open_linked(files, FileRef::content_address("content://a/b"), "x.md").error(),
              "files beside this document cannot be opened");
    // Checked once after all refusals, so a single entry left behind by any of them fails the
    // test.
    EXPECT_TRUE(files.map.empty());
}

// ---- the CommonMark examples ------------------------------------------------------

namespace {

struct Example {
    std::string markdown, html;
    int number;
};

// The CommonMark examples as the package's own reader finds them, "→" as a tab.
std::vector<Example> commonmark_examples(const std::string& path) {
    // The arrow is three bytes in UTF-8, hence the 3. Each search starts again from the front, and
    // the loop ends because a tab never brings back an arrow.
    auto tabs = [](std::string s) {
        for (size_t p; (p = s.find("\xE2\x86\x92")) != std::string::npos;) s.replace(p, 3, "\t");
        return s;
    };
    std::ifstream in(path);
    const std::string fence(32, '`');
    std::vector<Example> out;
    std::string line;
    // 0 is outside an example, 1 inside its Markdown and 2 inside its HTML. A line with a single
    // "." moves from 1 to 2, and the closing fence of 32 backticks moves back to 0.
    int part = 0;
    Example cur;
    while (std::getline(in, line) && line != "<!-- END TESTS -->") {
        if (part == 0 && line == fence + " example") {
            cur = Example{};
            part = 1;
        } else if (part == 1) {
            if (line == ".") part = 2;
            else cur.markdown += line + "\n";
        } else if (part == 2) {
            if (line == fence) {
                cur.markdown = tabs(cur.markdown);
                cur.html = tabs(cur.html);
                // Numbers count from 1 in file order and serve only to name an example in a
                // failure message.
                cur.number = static_cast<int>(out.size()) + 1;
                out.push_back(cur);
                part = 0;
            } else {
                // getline removes the line ending, so it is put back; the comparison with the
                // renderer's output is byte for byte.
                cur.html += line + "\n";
            }
        }
    }
    return out;
}

}  // namespace

// The renderer is Debian's cmark-gfm, which implements CommonMark 0.29; the
// examples whose expected HTML later versions changed are listed by input.
TEST(CommonMarkSpec, ExamplesWithExtensionsOff) {
    // The environment variable takes precedence over the copy under the source folder's
    // node_modules.
    const char* env = std::getenv("TOMEL_COMMONMARK_SPEC");
    std::string path = env ? env : std::string(TOMEL_SOURCE_DIR) + "/node_modules/commonmark-spec/spec.txt";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "commonmark-spec is not installed at " << path;
    std::vector<Example> examples = commonmark_examples(path);
    // A missing file skips the test, but a file that yields no examples fails it; otherwise the
    // loop below would pass without checking anything.
    ASSERT_FALSE(examples.empty()) << path;
    // The keys are whole inputs after arrows became tabs, so they still match when a different
    // spec release numbers its examples differently.
    const std::set<std::string> later_versions = {
        // 0.30: "textarea" opens an HTML block of the first kind.
        "<textarea>\n\n*foo*\n\n_bar_\n\n</textarea>\n",
        // 0.31: a numeric reference beyond seven digits is text.
        "&nbsp &x; &#; &#x;\n&#87654321;\n&#abcdef0;\n&ThisIsNotDefined; &hi?;\n",
        // 0.31: Unicode symbols count as punctuation beside emphasis.
        "*$*alpha.\n\n*\xC2\xA3*bravo.\n\n*\xE2\x82\xAC*charlie.\n",
        // 0.31: the newer HTML comment syntax.
        "foo <!-- this is a --\ncomment - with hyphens -->\n",
        "foo <!--> foo -->\n\nfoo <!---> foo -->\n",
    };
    for (const Example& e : examples) {
        Result<std::string> r = render_markdown_html(e.markdown, MarkdownFlavor::commonmark);
        ASSERT_TRUE(r) << e.number;
        // This comes after the assertion, so the listed examples must still render; only the
        // comparison of their HTML is left out.
        if (later_versions.count(e.markdown)) continue;
        EXPECT_EQ(*r, e.html) << "example " << e.number << ":\n" << e.markdown;
    }
}
