// Shared declarations of the results section model module: the module object,
// the class definitions in module order, and the few helpers they share.
#pragma once

#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/paths.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

namespace vyrex::base_reader {

inline constexpr const char* kModuleName = "vyrex.log.commands.parser._base_reader_core";

// The module; set while the module initialises.
extern core::Kept module;

void define_base_results_parser();
void define_pattern();
void define_log_section();
void define_log_execute();

// Methods of LogSection that live with their own topic, added in class order.
void add_robot_messages(core::ClassBuilder& b);
void add_device_executions(core::ClassBuilder& b);

// cls(archive, section, host, result_id): a new view of one section record,
// built straight from C++ while `cls` is LogSection as the module made it.
nb::object new_log_section(nb::handle cls, nb::handle archive, nb::handle section, nb::handle host,
                           nb::handle result_id);

// Whether `cls` is LogSection as the module made it, __new__ and __init__
// included, so that a view can be built without the call machinery.
bool plain_log_section(nb::handle cls);

// What a view takes from its record when it is made: the record's log range
// converted to integers (a text that is no integer raises), and the path of
// its task log inside the archive.
struct ViewFields {
    nb::object log_start, log_size, logfile;
};
ViewFields view_fields(nb::handle archive, nb::handle section);

// The viewer's link that a view writes into its record when it is made.
void add_viewer_link(nb::handle section, nb::handle result_id);

// A view of LogSection as the module made it, from fields taken earlier.
nb::object made_log_section(nb::handle archive, nb::handle section, const ViewFields& fields, nb::handle host);

// The section index of a reader whose views are LogSection as built (see
// section_index.cpp): `SectionIndexWriter` fills a new one, record by record.
class SectionIndexWriter {
public:
    SectionIndexWriter();
    nb::handle index() const { return index_; }
    // Where the index's views read their task logs; set before any view is made.
    void set_archive(nb::handle archive);
    // index[key] = the view of `section`, as a dict assignment stores it.
    void add(nb::handle key, nb::handle section, const ViewFields& fields, nb::handle host);

private:
    nb::object index_, keys_, positions_, records_, starts_, sizes_, logfiles_, hosts_, views_;
};
void define_section_index();

// The job information of the results the archive holds (an empty mapping
// when the results mapping has none).
nb::object job_information(nb::handle archive);
bool is_robot_results(nb::handle meta);

// mapping.get(key, default), fast for plain dicts.
nb::object get_item(nb::handle mapping, nb::handle key, nb::handle fallback);

// "Section {} doesn't have a logfile." for the view's record.
[[noreturn]] void raise_no_logfile(nb::handle view);

// Whether a log path, symlinks followed, lies outside the archive's directory.
bool escapes_archive(nb::handle archive, nb::handle logfile);

// The keyword arguments that pass a decoding error handler on to the
// archive's reads: none for "strict", their default, so that a read made
// with the default is the plain call an overriding archive expects.
nb::dict read_options(nb::handle errors);

// text + suffix, with the interpreter's str concatenation.
nb::object concat(nb::handle text, const char* suffix);

}  // namespace vyrex::base_reader
