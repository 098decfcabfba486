// The walk that turns a loaded native results document into the results mapping.
//
// It works on the document's Python objects and builds the records as Python dicts,
// with the interpreter's semantics for every lookup, truth test, text conversion
// and failure. Records are numbered from the reader's `_sequence_number` in the
// order they are appended, so list order is numbering order (pre-order).
#pragma once

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/py.hpp"

namespace vyrex::yaml_reader {

class Fields;

// The module the reader lives in: the walk looks up `datetime`, `os` and `re`
// there at call time, so patching them on the module takes effect.
void set_module(nb::handle module);

// `_parse_result_id`, `_process_datetime`: plain functions of their argument.
nb::object parse_result_id(nb::handle text);
nb::object process_datetime(nb::handle dt);

// Pieces of the walk that depend only on their arguments, shared with the
// reader of JSON documents straight from their bytes (fast_json.hpp).
// The job information `_parse_job_info` stores, read from `reader`'s
// attributes and the report mapping `root`.
nb::object job_information(nb::handle reader, nb::handle root);
// `_parse_summary`: the summary record of a document summary (which gains
// `total` when it has none).
nb::object summary_record(nb::handle element);
// `summary` itself, or the summary record of element['pluginsummary'] when
// `summary` counts nothing and that one can be read. With a `reader`, its
// `_parse_summary` makes that record.
nb::object summary_or_plugin_summary(nb::handle summary, nb::handle element, nb::handle reader = nb::handle());

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle reader);
// "{}.{}".format(a, b); value.lower(); a global of the reader's module.
nb::object dotted(nb::handle a, nb::handle b);
nb::object lowered(nb::handle value);
nb::object module_attribute(nb::handle name);

// The reader's `_sequence_number` as a walk numbers its records with it: read
// when the first record is numbered (not before: another parse of the same
// reader, or anyone else, may have moved it on meanwhile), then counted on
// here, and written back with write_back() once the walk ends. A count that
// is not a plain integer of a sensible size is counted on with the
// interpreter's own addition.
class SequenceCounter {
public:
    explicit SequenceCounter(nb::handle reader) : reader_(reader) {}

    // self._sequence_number += 1, as the walk sees it: the new number.
    nb::object next() {
        if (!native_) return next_number_read();
        number_ = core::py::check(PyLong_FromLongLong(++value_));
        return number_;
    }
    // Whether the numbers are 1, 2, ... as machine integers (the count was
    // a plain non-negative integer).
    bool native() const { return native_; }
    // str() of the number next() gave last.
    nb::object text() const {
        if (!native_) return core::py::str(number_);
        // The count is positive here: write its digits straight into a new text.
        char digits[24];
        char *end = digits + sizeof digits, *begin = end;
        for (long long value = value_; value > 0; value /= 10) *--begin = char('0' + value % 10);
        if (begin == end) *--begin = '0';
        nb::object text = core::py::check(PyUnicode_New(end - begin, 127));
        std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), begin, static_cast<size_t>(end - begin));
        return text;
    }
    bool changed() const { return changed_; }
    // The count back on the reader, when a record was numbered.
    void write_back();
    // The count back on the reader, and read again at the next number: for a
    // call to a step of the reader, which numbers on from the reader's count.
    void sync() {
        write_back();
        loaded_ = native_ = changed_ = false;
    }

private:
    // next() on the first record, or with a count that is no machine integer.
    nb::object next_number_read();

    nb::handle reader_;
    bool loaded_ = false, native_ = false, changed_ = false;
    long long value_ = 0;
    nb::object number_;
};

// One walk over a document on behalf of one reader object. It reads and writes
// the reader's attributes (`results`, `_sequence_number`, ...) as the methods of
// the same names do (the count goes back to `_sequence_number` when the walk
// ends, however it ends), and remembers the processor mappings it rewrote.
class Walk {
public:
    explicit Walk(nb::handle reader) : reader_(reader), counter_(reader), via_self_(through_self(reader)) {}
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void parse_job_info(nb::handle root_element);
    void parse_job_summary(nb::handle element);
    void parse_job(nb::handle root_element);
    nb::object parse_job_plugins(nb::handle element);
    nb::object parse_top_level_plugin(nb::handle element, nb::handle parent_dict);
    nb::object parse_script_info(nb::handle script_element);
    nb::object parse_script(nb::handle element);
    nb::object flat_plugin_sections(nb::handle element, nb::handle parent_dict);
    nb::object flat_sections(nb::handle element, nb::handle parent_dict);
    nb::object parse_section(nb::handle element, nb::handle parent_dict);
    nb::object parse_processor(nb::handle element, nb::handle parent_dict);
    nb::object parse_summary(nb::handle element);

private:
    void parse_top_level_plugin_into(nb::handle out, nb::handle element, nb::handle parent_dict);
    void flat_plugin_sections_into(nb::handle out, nb::handle element, nb::handle parent_dict);
    void flat_sections_into(nb::handle out, nb::handle element, nb::handle parent_dict);
    void parse_processor_into(nb::handle out, nb::handle element, nb::handle parent_dict);
    nb::object section_record(const Fields& element, nb::handle parent_dict);
    nb::object results() const;
    nb::object parents_of(nb::handle parent_dict);
    void rewrite_processor(nb::handle processor, nb::handle parent_dict);
    nb::object processor_to_rewrite(nb::handle processor);
    nb::object summary_step(nb::handle element);
    // reader.<step>(*args), or reader.<step>(element, parent_dict=parent), with
    // the count handed over to the reader and taken back after.
    template <class... A>
    nb::object call_step(const char* step, A... args) {
        counter_.sync();
        return core::py::call_method(reader_, core::py::intern(step), args...);
    }
    nb::object call_step_under(const char* step, nb::handle element, nb::handle parent);

    nb::handle reader_;
    SequenceCounter counter_;
    // A subclass replaces a step: the steps call each other through the reader.
    bool via_self_;
    // A YAML document may reach one processor mapping (or list) more than once
    // through aliases. Rewriting it in place a second time would renumber the
    // record already laid out, so later encounters rewrite a copy of the original.
    struct Rewritten {
        nb::object processor;  // keeps the identity valid while the walk runs
        nb::object original;   // the mapping as the document held it
    };
    std::unordered_map<PyObject*, Rewritten> rewritten_;
    std::unordered_set<PyObject*> processor_lists_;
    std::vector<nb::object> kept_lists_;
};

}  // namespace vyrex::yaml_reader
