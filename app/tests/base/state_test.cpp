// Start-up's state objects: registered once each, in their fixed order.
#include <gtest/gtest.h>

#include "start/lib.h"
#include "base/state.h"

using namespace tomel;

// The whole order is compared, so a new state object has to be added here at its place. Looking up
// an unregistered type gives null, while registering a type twice throws.
TEST(ManagedState, SevenObjectsInOrderEachOnce) {
    ManagedState s;
    register_state(s);
    std::vector<std::type_index> expected = {typeid(Files),   typeid(Bases), typeid(Sidecars),
                                             typeid(Certs),   typeid(Pending), typeid(Vault),
                                             typeid(PendingSignInState)};
    EXPECT_EQ(s.order(), expected);
    EXPECT_NE(s.find<Files>(), nullptr);
    EXPECT_EQ(s.find<int>(), nullptr);
    EXPECT_THROW(s.manage(std::make_unique<Files>()), std::logic_error);
}

TEST(Startup, CommandLineAndContextThread) {
    char prog[] = "tomel", flag[] = "--automation", a[] = "/tmp/a.pdf", b[] = "b c.epub";
    // The flag sits between two files to show that position doesn't matter. The array has no
    // closing null pointer, so parsing must go by the count.
    char* argv[] = {prog, a, flag, b};
    Options o = parse_options(4, argv);
    EXPECT_TRUE(o.automation);
    EXPECT_EQ(o.files, (std::vector<std::string>{"/tmp/a.pdf", "b c.epub"}));
    static AssetTable assets = AssetTable::embedded();
    Context c = make_context_on_big_stack(assets, {"1", "2", "3", "4"});
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.page_scripts.size(), 4u);
}

TEST(Startup, ThePageAddressNamesTheLaunchedDocumentsExtensionsOnly) {
    struct Row {
        std::vector<std::string> files;
        const char* page;
    } rows[] = {
        {{}, "index.html"},
        {{"/tmp/a.pdf"}, "index.html#launch=pdf"},
        {{"/tmp/A.PDF", "b c.Epub", "/x/y.pdf"}, "index.html#launch=pdf,epub"},
        // No extension, a dot-file, a dotted folder, odd characters, an overlong one: documents, no kinds.
        {{"/tmp/notes", "/tmp/.hidden", "/a.b/c", "d.p#f", "e.abcdefghi"}, "index.html#launch="},
        {{"/tmp/notes", "book.fb2"}, "index.html#launch=fb2"},
    };
    for (const Row& r : rows) EXPECT_EQ(start_page("index.html", r.files), r.page) << r.page;
}
