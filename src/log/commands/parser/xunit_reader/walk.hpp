// Reading an xUnit document into test suites: see walk.cpp. Each function is
// the reader method of the same name.
#pragma once

#include "core/py.hpp"
#include "log/commands/parser/common/xml_tree_types.hpp"

#include <string_view>
#include <vector>

namespace vyrex::xunit_reader {

using vyrex::xml::Ref;

// [(suite, result), ...] for a <testsuites> root or a lone <testsuite>.
nb::list parse_root(nb::handle self, const Ref& root);
nb::object parse_testsuite(nb::handle self, const Ref& el);
void parse_testcase(nb::handle self, const Ref& el, nb::handle ts);
void parse_properties(nb::handle self, const Ref& el, nb::handle ts);

// What the results mapping needs of one suite, read straight from the tree:
// the same values, and the same errors in the same order, as reading it into
// a TestSuite of TestCase objects and replaying that into a TestResult, for a
// reader whose three classes are this module's own.
struct CaseData {
    nb::object methodname, time;
    nb::handle result;  // "success", "fail", "error" or "skip"
};
struct SuiteData {
    nb::object name, timestamp, properties, time;
    std::vector<CaseData> cases;
    long errors = 0, failures = 0, skipped = 0;
};
std::vector<SuiteData> read_root(nb::handle self, const Ref& root);

// The value of a "time" attribute of this text: none when it is empty or
// blank, else to_timedelta of it.
nb::object time_of_text(std::string_view text);

}  // namespace vyrex::xunit_reader
