// The walk of the Robot reader: see walk.cpp. Each function is the reader
// method of the same name.
#pragma once

#include "core/py.hpp"

namespace vyrex::robot_reader {

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle self);

// The names and templates of the walk; once, when the module loads.
void init_walk();

// Whether `tree`, an lxml document parsed without blank text nodes, gives the
// walk and the summaries every text they read exactly as the same document
// parsed in full would: false when one of those texts may have lost a blank
// run, or when the document has a document type (see get_root).
bool reads_same_without_blanks(nb::handle tree);

void parse_job_info(nb::handle self, nb::handle document, nb::handle format);
void parse_job(nb::handle self, nb::handle document);
void parse_job_summary(nb::handle self, nb::handle document);
nb::dict parse_summary(nb::handle statistics);
nb::dict parse_script_summary(nb::handle statistics, nb::handle id);
nb::dict parse_script_info(nb::handle element);
nb::list parse_script(nb::handle self, nb::handle element);
nb::list parse_testcase(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents);
nb::list parse_testsections(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents);
nb::dict parse_section(nb::handle self, nb::handle element, nb::handle parent, nb::handle section_type,
                       nb::handle parents);
nb::dict parse_init_info(nb::handle element, nb::handle section_type);

}  // namespace vyrex::robot_reader
