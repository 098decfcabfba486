// The walk of the device-clean reader: see walk.cpp. Each function is the
// reader method of the same name.
#pragma once

#include "core/py.hpp"

namespace vyrex::purgana_reader {

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle self);

void parse_job_info(nb::handle self, nb::handle data, nb::handle format);
void parse_job(nb::handle self, nb::handle data);
void parse_job_summary(nb::handle self, nb::handle data);
nb::dict parse_summary(nb::handle summary_element);
nb::dict parse_script_summary(nb::handle task);
nb::dict parse_script_info(nb::handle task_name);
nb::list parse_script(nb::handle self, nb::handle task_id, nb::handle task);
nb::object parse_testcase(nb::handle self, nb::handle device_id, nb::handle device, nb::handle parent,
                          nb::handle parents);
nb::list parse_section(nb::handle self, nb::handle device_id, nb::handle element, nb::handle parent,
                       nb::handle section_type, nb::handle parents);
nb::dict parse_step_info(nb::handle self, nb::handle element, nb::handle parent);
nb::dict parse_init_info(nb::handle device_id, nb::handle element, nb::handle section_type);

}  // namespace vyrex::purgana_reader
