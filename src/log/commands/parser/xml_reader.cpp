#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(xml_reader, m) { (void)m; throw nb::import_error("not yet"); }
