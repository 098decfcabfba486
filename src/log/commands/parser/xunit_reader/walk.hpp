// Reading an xUnit document into test suites: see walk.cpp. Each function is
// the reader method of the same name.
#pragma once

#include "core/py.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"

namespace vyrex::xunit_reader {

using vyrex::xml::Ref;

// [(suite, result), ...] for a <testsuites> root or a lone <testsuite>.
nb::list parse_root(nb::handle self, const Ref &root);
nb::object parse_testsuite(nb::handle self, const Ref &el);
void parse_testcase(nb::handle self, const Ref &el, nb::handle ts);
void parse_properties(nb::handle self, const Ref &el, nb::handle ts);

}  // namespace vyrex::xunit_reader
