// The xUnit test model: see model.cpp.
#pragma once

#include "core/py.hpp"

namespace vyrex::xunit_reader {

// to_timedelta(val): whole seconds of a number or numeric text as a
// timedelta; None for None and for not-a-number.
nb::object to_timedelta(nb::handle val);

// case.seed(result, typename, message, trace); our own cases without the call.
void seed(nb::handle tc, nb::handle result, nb::handle typename_, nb::handle message, nb::handle trace);
// case.success; our own cases without the property call.
bool succeeded(nb::handle tc);

// The classes, set on the module in this order.
void define_test_result(nb::handle unittest);
void define_test_case(nb::handle unittest);
void define_test_suite(nb::handle unittest);

}  // namespace vyrex::xunit_reader
