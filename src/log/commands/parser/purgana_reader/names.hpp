// Interned keys of the clean-run results document and of its records, made
// once when the module sets up.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

namespace vyrex::purgana_reader {

// Holds the strings with which the walk looks up values in the loaded document, and a few, such as
// `parents` and `sequence_number`, with which it reads back its own records. The member
// initialisers call into Python, so a Names can be built only while the interpreter runs. The
// members are plain handles that own no reference; the strings' lifetime rests with
// core::py::intern.
struct Names {
    nb::handle pass = core::py::intern("pass");
    nb::handle fail = core::py::intern("fail");
    nb::handle total = core::py::intern("total");
    nb::handle summary = core::py::intern("summary");
    nb::handle initinfo = core::py::intern("initinfo");
    nb::handle user = core::py::intern("user");
    nb::handle cli = core::py::intern("cli");
    nb::handle starttime = core::py::intern("starttime");
    nb::handle stoptime = core::py::intern("stoptime");
    nb::handle runtime = core::py::intern("runtime");
    nb::handle testbed_name = core::py::intern("testbed_name");
    nb::handle host = core::py::intern("host");
    nb::handle logfile = core::py::intern("logfile");
    nb::handle name = core::py::intern("name");
    nb::handle begin = core::py::intern("begin");
    nb::handle size = core::py::intern("size");
    nb::handle begin_lines = core::py::intern("begin_lines");
    nb::handle size_lines = core::py::intern("size_lines");
    nb::handle result = core::py::intern("result");
    nb::handle parents = core::py::intern("parents");
    nb::handle sequence_number = core::py::intern("sequence_number");
    nb::handle steps = core::py::intern("steps");
    nb::handle devices = core::py::intern("devices");
    nb::handle tasks = core::py::intern("tasks");
    nb::handle resultid = core::py::intern("resultid");
    nb::handle submitter = core::py::intern("submitter");
};
// Inline, so that the table filled by module.cpp is the same one walk.cpp reads through `names()`.
inline core::NameTable<Names> names;

}  // namespace vyrex::purgana_reader
