// The base class every results reader derives from. Without the section
// model a reader module refuses to load, so the registry leaves it out.
#pragma once

#include "core/py.hpp"

namespace reader_base {

inline nb::object base_results_parser() {
    nb::object base = core::import_attr("vyrex.log.commands.parser.base_parser", "BaseResultsParser");
    if (base.is_none()) core::raise(PyExc_ImportError, "BaseResultsParser is not available");
    return base;
}

}  // namespace reader_base
