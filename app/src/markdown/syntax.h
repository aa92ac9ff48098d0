// What the viewer needs beyond cmark-gfm's own extensions: math written with
// dollars or as code, alerts, description lists, heading ids with anchor
// links, task-list classes. One Syntax serves one parse: attach its extension
// to the parser, call apply on the finished document, render, then destroy
// the document before the Syntax (its nodes point at the extension).
//
// Nodes are never moved out of a block that is then freed: inline text
// points into its block's buffer, so only leaves are freed and blocks are
// given this extension to render them instead of being replaced.
#pragma once

#include <memory>

struct cmark_node;
struct cmark_syntax_extension;

namespace tomel::md {

class Syntax {
public:
    Syntax();
    ~Syntax();
    Syntax(const Syntax&) = delete;
    Syntax& operator=(const Syntax&) = delete;

    // Owned by this object; the inline part (dollar math) runs while parsing.
    cmark_syntax_extension* extension();

    // The passes over the parsed tree: alerts, description lists, fenced
    // math, task lists, heading ids.
    void apply(cmark_node* document);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tomel::md
