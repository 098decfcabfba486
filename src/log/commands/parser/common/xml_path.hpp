// ElementTree's path language over a parsed tree (see xml_tree.hpp).
//
// `find`, `findall`, `findtext` and `iterfind` of the tree's elements answer
// as the interpreter's own elements (xml.etree.ElementTree) do: the same
// matches in the same order, duplicates included, and the same exceptions
// with the same texts for paths that ElementTree refuses. That covers the
// shortcut the accelerated elements take for a plain tag (a path without
// path characters, no namespace map: the children with exactly that tag) and,
// for every other path, the steps of `xml.etree.ElementPath`: `tag`, `*`,
// `.`, `..`, `//`, the wildcards `{*}tag`, `{ns}*`, `{}*`, `{*}*`, prefixes
// from the namespace map (the '' entry as the default namespace) and the
// predicates `[@a]`, `[@a='v']`, `[@a!='v']`, `[tag]`, `[tag='text']`,
// `[tag!='text']`, `[.='text']`, `[.!='text']`, `[n]`, `[last()]` and
// `[last()-n]`.
#pragma once

#include "log/commands/parser/common/xml_tree.hpp"

#include <cstdint>
#include <vector>

namespace vyrex::xml {

// The matches of `path` below `node`, as ElementTree's `iterfind` yields
// them. `no_iterator`: ElementTree's `iterfind` returns None for this path
// (it holds no token at all), which `findall` and `find` then fail on.
struct PathMatches {
    bool no_iterator = false;
    std::vector<uint32_t> nodes;
};

// What the accelerated element's find/findall/findtext do for `path`: true
// when it takes its shortcut (the matches are the children whose tag is
// exactly the path; a bytes path matches none).
bool plain_tag_path(nb::handle path, nb::handle namespaces);

// The children of `node` whose tag is the text `path` (plain_tag_path).
std::vector<uint32_t> children_tagged(const Document& doc, uint32_t node, nb::handle path);

// iterfind(path, namespaces) of the element `node`. Raises what ElementPath
// raises for the path (SyntaxError, KeyError, TypeError).
PathMatches iterfind(const Document& doc, uint32_t node, nb::handle path, nb::handle namespaces);

}  // namespace vyrex::xml
