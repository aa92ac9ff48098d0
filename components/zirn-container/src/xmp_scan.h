// Where the parts of an XMP packet lie in its text, with every element and
// attribute name resolved to its namespace. Patching a packet works on these
// positions, so a property is found by namespace whatever prefix the packet
// binds to it, and every byte the patch does not change stays as it was.
// Private to this component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::xmp_scan {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Attribute {
    std::string qname;
    std::string uri;  // empty for an unprefixed attribute
    std::string local;
    Span whole;       // the white space before the name to the closing quote
    Span value;       // between the quotes, as written
    bool declaration = false;  // xmlns or xmlns:…
};

struct Element {
    std::string qname;
    std::string uri;  // empty when no namespace applies
    std::string local;
    Span start_tag;
    Span content;     // empty, at the start tag's end, for an empty-element tag
    Span whole;       // the start tag to the end of the end tag
    bool empty_tag = false;
    bool has_child_elements = false;
    int parent = -1;
    std::vector<Attribute> attributes;
};

// Elements in document order. Nothing for text that is not namespace
// well-formed XML (a prefix never declared included) and for any document
// type declaration, which XMP does not allow.
std::optional<std::vector<Element>> scan(std::string_view text);

// Sets libxml2 up once, before any thread of this component parses.
void init_libxml();

// libxml2's judgement: well-formed XML whose namespaces all resolve, with no
// document type declaration. Never reads the network.
bool namespace_well_formed(std::string_view text);

}  // namespace zirn::xmp_scan
