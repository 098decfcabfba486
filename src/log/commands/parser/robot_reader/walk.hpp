// The walk of the Robot reader: see walk.cpp. Each function is the reader
// method of the same name.
#pragma once

#include "core/py.hpp"

#include <memory>

namespace vyrex::robot_reader {

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle self);

// The names and templates of the walk; once, when the module loads.
void init_walk();

// What the walk finds of a job's tree before it reads any attribute: the
// top-level suites, their tests, and each test's children with their
// `status` and `doc`.
struct JobPlan;

// The plan of `tree`, an lxml document parsed without blank text nodes, when
// every text the walk and the summaries read is exactly as the same document
// parsed in full gives it; else null, as when a text may have lost a blank
// run or the document has a document type (see get_root). Made without the
// GIL.
std::shared_ptr<JobPlan> plan_job(nb::handle tree);

void parse_job_info(nb::handle self, nb::handle document, nb::handle format);
void parse_job(nb::handle self, nb::handle document);
// parse_job with the plan of `document` (see plan_job), or null.
void parse_planned_job(nb::handle self, nb::handle document, const JobPlan* plan);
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
