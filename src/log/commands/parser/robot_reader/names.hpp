// Interned names and record templates of the Robot reader, made once when the
// module loads.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

namespace vyrex::robot_reader {

// Interned names used on every element and record.
struct Names {
    nb::object get, tag, text, getroot, xpath, results;
    nb::object name, id, source, status, starttime, endtime, pass, fail;
    nb::object empty, passed, failed, PASS, FAIL, all_tests, testscript, testcase, testsection, robot;
    // record keys
    nb::object start_time, stop_time, run_time, section_name, section_id, section_type, log_file, log_start, log_size,
        result, description, parent_id, parents, source_file, source_line, sequence_number, key_id;
    nb::object zero;
    // Records are copied from these, so that each is built at its final size
    // with its keys already in order.
    nb::object script_template, section_template;
};
inline Names* K = nullptr;

inline nb::object intern(const char* s) {
    return nb::borrow(core::py::intern(s));
}

inline void init_names() {
    K = new Names{};
    K->get = intern("get");
    K->tag = intern("tag");
    K->text = intern("text");
    K->getroot = intern("getroot");
    K->xpath = intern("xpath");
    K->results = intern("results");
    K->name = intern("name");
    K->id = intern("id");
    K->source = intern("source");
    K->status = intern("status");
    K->starttime = intern("starttime");
    K->endtime = intern("endtime");
    K->pass = intern("pass");
    K->fail = intern("fail");
    K->empty = intern("");
    K->passed = intern("passed");
    K->failed = intern("failed");
    K->PASS = intern("PASS");
    K->FAIL = intern("FAIL");
    K->all_tests = intern("All Tests");
    K->testscript = intern("testscript");
    K->testcase = intern("testcase");
    K->testsection = intern("testsection");
    K->robot = intern("robot");
    K->start_time = intern("start_time");
    K->stop_time = intern("stop_time");
    K->run_time = intern("run_time");
    K->section_name = intern("section_name");
    K->section_id = intern("section_id");
    K->section_type = intern("section_type");
    K->log_file = intern("log_file");
    K->log_start = intern("log_start");
    K->log_size = intern("log_size");
    K->result = intern("result");
    K->description = intern("description");
    K->parent_id = intern("parent_id");
    K->parents = intern("parents");
    K->source_file = intern("source_file");
    K->source_line = intern("source_line");
    K->sequence_number = intern("sequence_number");
    K->key_id = K->id;
    K->zero = nb::int_(0);
    nb::dict script, section;
    for (const nb::object* key :
         {&K->start_time, &K->stop_time, &K->run_time, &K->section_name, &K->section_id, &K->section_type, &K->log_file,
          &K->log_start, &K->log_size, &K->result, &K->description, &K->parent_id, &K->parents, &K->source_file,
          &K->source_line, &K->sequence_number, &K->key_id})
        script[*key] = nb::none();
    for (const nb::object* key :
         {&K->parent_id, &K->start_time, &K->stop_time, &K->run_time, &K->result, &K->parents, &K->sequence_number,
          &K->key_id, &K->section_name, &K->section_id, &K->section_type, &K->description, &K->log_file, &K->log_start,
          &K->log_size, &K->source_file, &K->source_line})
        section[*key] = nb::none();
    // What every section record holds after its description.
    section[K->log_file] = K->empty;
    section[K->log_start] = K->zero;
    section[K->log_size] = K->zero;
    section[K->source_file] = K->empty;
    section[K->source_line] = K->zero;
    K->script_template = script;
    K->section_template = section;
}

inline nb::dict new_record(const nb::object& record_template) {
    PyObject* copy = PyDict_Copy(record_template.ptr());
    if (!copy) core::py::raise_current();
    return nb::steal<nb::dict>(copy);
}

}  // namespace vyrex::robot_reader
