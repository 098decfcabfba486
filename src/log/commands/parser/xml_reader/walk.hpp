// The walk over a legacy XML results document (ResultsDetails.xml): job
// information, the job summary and one task entry per test script with its
// section records in pre-order, numbered from the reader's `_sequence_number`.
#pragma once

#include "core/module.hpp"
#include "core/py.hpp"
#include "log/commands/parser/common/xml_tree.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace vyrex::xml_reader {

using vyrex::xml::Document;
using vyrex::xml::npos;

// The module the reader lives in: the walk looks up `os`, `re` and `uuid`
// there at call time, so patching them on the module takes effect.
void set_module(nb::handle module);

// `_parse_result_id`, `_process_runtime`: plain functions of their argument.
nb::object parse_result_id(nb::handle text);
nb::object process_runtime(nb::handle runtime);

// The reader's element classes (xml_tree_types.hpp) are this module's own.
struct VeltaTag {};

// Whether the reader's steps call each other through the reader object: its
// class replaces one of them (see reader::replaces_steps).
bool through_self(nb::handle reader);

// "{uri}" of the reader's `x` prefix.
std::string namespace_part(nb::handle reader);

// One walk over a document on behalf of one reader object.
struct Walk {
    nb::handle self;
    std::shared_ptr<const Document> holder;
    const Document& doc;
    std::string ns;
    // legacy-namespace tag ids
    uint32_t testsuite, initinfo, name, jobid, submitter, user, testbed, runtime, starttime, stoptime, kyl, path, host,
        jobexecution, testscript, taskid, script, summary, commonSetup, commonCleanup, testcase, subtest, subSection,
        result, id, description, logfile, xref, file, line, step;
    uint32_t plain_step, plain_subtest;  // the same local names without a namespace
    uint32_t a_name, a_begin, a_size;
    nb::object empty = core::py::text(""), zero = nb::int_(0), minus_one = nb::int_(-1);
    // A subclass replaces a step: the steps call each other through the reader.
    bool via_self;

    Walk(nb::handle reader, std::shared_ptr<const Document> d);

    bool is(uint32_t node, uint32_t tag) const { return tag != npos && doc.nodes[node].tag == tag; }
    bool is_step(uint32_t node) const { return is(node, step) || is(node, plain_step); }
    bool is_subtest(uint32_t node) const { return is(node, subtest) || is(node, plain_subtest); }

    // The first match's text when it is not empty, else `fallback`.
    nb::object text(uint32_t start, std::initializer_list<uint32_t> steps, nb::handle fallback);
    nb::object text(uint32_t start, std::initializer_list<uint32_t> steps) { return text(start, steps, empty); }
    nb::object local_name(uint32_t node);
    // The first child named `tag`, which the document must have (IndexError).
    uint32_t first(uint32_t node, uint32_t tag);
    std::pair<nb::object, nb::object> next_number();
    // The element `node` as the reader's steps take it.
    nb::object element(uint32_t node) const;
    // The step `name` of the reader, called through it with the element
    // `node` and `args`, when via_self; else `direct()`.
    template <class Direct, class... A>
    nb::object call_step(const char* name, uint32_t node, Direct direct, A... args) {
        if (via_self) return core::py::call_method(self, core::py::intern(name), element(node), args...);
        return direct();
    }

    // --- job level ---
    nb::object parse_summary(uint32_t el);
    nb::object parse_job_info(uint32_t root);
    nb::object parse_script_info(uint32_t el);
    void parse_job(uint32_t root);
    // --- sections ---
    nb::list parse_script(uint32_t el);
    nb::list parse_common_section(uint32_t el, nb::handle section_type, nb::handle parent, nb::handle parents);
    nb::list parse_testcase(uint32_t el, nb::handle parent, nb::handle parents);
    nb::list parse_subtest(uint32_t el, nb::handle parent, nb::handle parents);
    nb::list parse_testsections(uint32_t el, nb::handle parent, nb::handle parents);
    nb::dict parse_section(uint32_t el, bool with_initinfo, nb::handle parent, nb::handle section_type,
                           nb::handle parents);
    nb::dict parse_init_info(uint32_t el, nb::handle section_type);
    // Appends the records of a step and of the steps nested in it, in document order.
    void parse_step_info(uint32_t el, nb::list out);
    // The same through call_step(): a subclass's replacement when via_self.
    nb::object section_step(uint32_t el, bool with_initinfo, nb::handle parent, nb::handle section_type,
                            nb::handle parents);
    nb::object testsections_step(uint32_t el, nb::handle parent, nb::handle parents);
    void step_info_step(uint32_t el, nb::list out);
};

}  // namespace vyrex::xml_reader
