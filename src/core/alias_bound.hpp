// The bound on how far a loaded YAML document may grow through its aliases.
//
// A YAML loader builds one object for an anchored node and hands out that same
// object at every alias of it, so a document of a few hundred nodes can reach
// a node a billion times (nine levels, each listing ten aliases of the one
// below). The readers walk the document as a tree and build a record at every
// place they reach, so such a document takes all memory and time. Results the
// framework writes share little: a node reached through aliases at a few
// places at most. The check counts, without expanding anything, how many nodes
// a tree walk would reach and refuses a document that reaches far more than it
// holds, or that contains itself.
#pragma once

#include "core/py.hpp"

#include <cstdint>

namespace core {

// A walk of a document may reach this many times the nodes it holds...
inline constexpr uint64_t kAliasExpansionFactor = 10;
// ...plus this many, so that small documents may share freely.
inline constexpr uint64_t kAliasExpansionMargin = 100'000;

// Raises ValueError naming `file_name` when a tree walk of `document` (its
// mappings and lists) would reach more nodes than the bound allows, or would
// never end because a mapping or list contains itself.
void check_alias_expansion(nb::handle document, const char* file_name);

}  // namespace core
