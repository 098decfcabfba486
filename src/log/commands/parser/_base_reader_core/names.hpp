// Interned attribute and key names of the results section model, made once
// when the module sets up.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"

namespace vyrex::base_reader {

// The member initialisers create Python strings, so a Names can only be constructed once the
// interpreter is running. The members are plain handles, which own no reference of their own.
struct Names {
    nb::handle archive = core::py::intern("archive"), data = core::py::intern("data"),
               results = core::py::intern("results"), meta = core::py::intern("meta"), get = core::py::intern("get"),
               log_start = core::py::intern("log_start"), log_size = core::py::intern("log_size"),
               log_file = core::py::intern("log_file"), logfile = core::py::intern("logfile"),
               host = core::py::intern("host"), id = core::py::intern("id"), dir = core::py::intern("dir"),
               section_id = core::py::intern("section_id"), result_format = core::py::intern("result_format"),
               robot = core::py::intern("robot"), light_logviewer_url = core::py::intern("light_logviewer_url"),
               file_content = core::py::intern("file_content"), count = core::py::intern("count"),
               execute_type = core::py::intern("execute_type"), title = core::py::intern("title"),
               ADVERTISED_URL = core::py::intern("ADVERTISED_URL"), init = core::py::intern("__init__");
};
// Being inline, this is one table shared by all the sources that include the header. The module's
// setup calls make() on it before the class definitions, whose code reads names().
inline core::NameTable<Names> names;

}  // namespace vyrex::base_reader
