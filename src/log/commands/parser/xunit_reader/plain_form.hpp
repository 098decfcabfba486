// The plain form of an xUnit document: what the reader's own build reads of
// it, and nothing more, for the transfer from the worker.
//
// A reader that makes its test objects with this module's own classes and
// replaces none of its steps reads, of the whole tree, only the root's
// attributes, and per suite its name, timestamp, time and properties, and per
// case its name, time and outcome. The worker sends those (a fraction of the
// tree) when the document is plain: every suite where the reading expects
// one, every case and property with the attributes the reading requires, no
// property named twice in a suite. Any other document goes as the whole tree,
// so that the reading meets what it raises on where it always has. The times
// go as their texts, converted on the reader's side in the order the reading
// converts them, so that a time that is no number fails as it always has.
#pragma once

#include "core/py.hpp"
#include "log/commands/parser/common/xml_tree.hpp"
#include "log/commands/parser/xunit_reader/walk.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vyrex::xunit_reader {

// Runs in the worker, without the GIL: parses `data` (throwing what
// xml::parse throws, at the same places) and, when the document is plain,
// writes its plain form to `out` and returns true.
bool plain_form(const vyrex::xml::Expat& api, std::string_view data, std::string& out);

// Whether `data` (what the worker sent) is a plain form rather than a tree.
bool is_plain_form(nb::handle data);

// The root element (its tag and attributes, which is all the build reads of
// it) and the suites of a plain form, as read_root() reads them off the
// whole tree. Raises ValueError for data that is no whole, sound plain form.
struct PlainDocument {
    nb::object root;
    std::vector<SuiteData> suites;
};
PlainDocument read_plain_form(nb::handle data);

}  // namespace vyrex::xunit_reader
