// The results mapping of the xUnit reader: see results_mapping.cpp. Each function is
// the reader method of the same name; `suites` is [(suite, result), ...].
#pragma once

#include "core/py.hpp"
#include "log/commands/parser/xunit_reader/walk.hpp"

#include <vector>

namespace vyrex::xunit_reader {

nb::dict init_summary();
void organize_result(nb::handle self, nb::handle root, nb::handle suites, nb::handle format);
// The same from what read_root() found.
void organize_result(nb::handle self, nb::handle root, const std::vector<SuiteData>& suites, nb::handle format);
nb::object organize_summary(nb::handle self, nb::handle root, nb::handle suites);
nb::object organize_meta(nb::handle self, nb::handle root, nb::handle suites, nb::handle format);
void organize_scripts(nb::handle self, nb::handle suites);
nb::object parse_script_meta(nb::handle self, nb::handle script);
nb::object parse_script_sections(nb::handle self, nb::handle script);
nb::object parse_script_summary(nb::handle self, nb::handle script);

}  // namespace vyrex::xunit_reader
