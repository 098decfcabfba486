// Interned names and record templates of the Robot reader, made once when the
// module sets up.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

#include <initializer_list>

namespace vyrex::robot_reader {

// Interned names used on every element and record.
struct Names {
    nb::object get = kept("get"), tag = kept("tag"), text = kept("text"), getroot = kept("getroot"),
               xpath = kept("xpath"), results = kept("results");
    nb::object name = kept("name"), id = kept("id"), source = kept("source"), status = kept("status"),
               starttime = kept("starttime"), endtime = kept("endtime"), pass = kept("pass"), fail = kept("fail");
    nb::object empty = kept(""), passed = kept("passed"), failed = kept("failed"), PASS = kept("PASS"),
               FAIL = kept("FAIL"), all_tests = kept("All Tests"), testscript = kept("testscript"),
               testcase = kept("testcase"), testsection = kept("testsection"), robot = kept("robot");
    // record keys
    nb::object start_time = kept("start_time"), stop_time = kept("stop_time"), run_time = kept("run_time"),
               section_name = kept("section_name"), section_id = kept("section_id"),
               section_type = kept("section_type"), log_file = kept("log_file"), log_start = kept("log_start"),
               log_size = kept("log_size"), result = kept("result"), description = kept("description"),
               parent_id = kept("parent_id"), parents = kept("parents"), source_file = kept("source_file"),
               source_line = kept("source_line"), sequence_number = kept("sequence_number");
    nb::object zero = nb::int_(0);
    // Records are copied from these, so that each is built at its final size
    // with its keys already in order.
    nb::object script_template = record_template({start_time, stop_time, run_time, section_name, section_id,
                                                  section_type, log_file, log_start, log_size, result, description,
                                                  parent_id, parents, source_file, source_line, sequence_number, id});
    nb::object section_template = section_record_template();

private:
    // The records hand these out as values too, so the table owns them as objects.
    static nb::object kept(const char* text) { return nb::borrow(core::py::intern(text)); }
    static nb::dict record_template(std::initializer_list<nb::handle> keys) {
        nb::dict record = core::py::new_dict();
        for (nb::handle key : keys) record[key] = nb::none();
        return record;
    }
    nb::dict section_record_template() const {
        nb::dict section = record_template({parent_id, start_time, stop_time, run_time, result, parents,
                                            sequence_number, id, section_name, section_id, section_type, description,
                                            log_file, log_start, log_size, source_file, source_line});
        // What every section record holds after its description.
        section[log_file] = empty;
        section[log_start] = zero;
        section[log_size] = zero;
        section[source_file] = empty;
        section[source_line] = zero;
        return section;
    }
};
inline core::NameTable<Names> names;

inline nb::dict new_record(const nb::object& record_template) {
    PyObject* copy = PyDict_Copy(record_template.ptr());
    if (!copy) core::py::raise_current();
    return nb::steal<nb::dict>(copy);
}

}  // namespace vyrex::robot_reader
