// The Robot Framework messages of a section, for results read from output.xml,
// which have no task log to slice.
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"
#include "log/commands/parser/common/skeleton.hpp"

namespace vyrex::base_reader {
namespace {

constexpr const char* kLxmlMissing =
    "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.";

// Imported on request rather than at module load, so the module works without lxml until robot
// messages are asked for. A failure is logged with the install hint and then raised again
// unchanged for the caller.
nb::object import_etree() {
    try {
        return core::py::import("lxml.etree");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::py::global(module, "logger").attr("error")(kLxmlMissing);
        throw;
    }
}

// output.xml comes with the archive: no entity expansion, no network.
nb::object safe_parser(nb::handle etree) {
    return etree.attr("XMLParser")(nb::arg("resolve_entities") = false, nb::arg("no_network") = true);
}

// Which messages belong to the section record.
class MessageFilter {
public:
    // The view and record are held as borrowed handles, so the caller must keep both alive as long
    // as the filter; the coroutine does so with its own objects.
    MessageFilter(nb::handle view, nb::handle record)
        : view_(view), record_(record), type_(record[core::py::text("section_type")]) {}

    // For other section types the caller skips the search, and the answer is an empty page with
    // count 0.
    bool keeps_any() const {
        return type_.equal(core::py::text("testscript")) || type_.equal(core::py::text("testcase")) ||
               type_.equal(core::py::text("testsection"));
    }

    bool keeps(nb::handle msg) {
        if (type_.equal(core::py::text("testscript"))) return true;
        // Relies on the search path test/kw/msg: the message's parent is the keyword and its
        // grandparent the test.
        nb::object keyword = msg.attr("getparent")();
        nb::object test = keyword.attr("getparent")();
        if (type_.equal(core::py::text("testcase")))
            return test.attr("attrib")[core::py::text("id")].equal(record_[core::py::text("section_id")]);
        // Keyword names can repeat between tests, so a matching name is not enough and the test's
        // id is compared as well.
        if (!keyword.attr("attrib")[core::py::text("name")].equal(record_[core::py::text("section_name")]))
            return false;
        nb::object test_id = enclosing_test_id();
        return test_id.is_valid() && test.attr("attrib")[core::py::text("id")].equal(test_id);
    }

private:
    // A test section belongs to the test of its enclosing testcase record.
    nb::object enclosing_test_id() {
        if (!looked_up_) {
            // Set before the lookup, so that a parent that is not found is remembered too and
            // get_section is not called again for each message.
            looked_up_ = true;
            nb::object reader = view_.attr("archive").attr("results");
            nb::object testcase = reader.attr("get_section")(record_[core::py::text("parent_id")]);
            if (!testcase.is_none()) test_id_ = testcase[core::py::text("section_id")];
        }
        return test_id_;
    }

    nb::handle view_, record_;
    nb::object type_;
    bool looked_up_ = false;
    // Stays invalid when the parent record is not found; keeps() then rejects the message.
    nb::object test_id_;
};

nb::object slice(nb::handle list, nb::handle start, nb::handle stop) {
    nb::object bounds = nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!bounds.is_valid()) core::py::raise_current();
    return list[bounds];
}

// The count is that of all rows, not of the page. With 10 rows, offset 4 and limit 3 give stop 7
// and rows 4 to 6; offset 8 and limit 5 give stop 13, past the count, so the page runs to the end
// with rows 8 and 9. A limit of -1 also means everything from the offset on.
nb::object page_of(nb::list rows, nb::handle offset, nb::handle limit) {
    nb::object count = nb::int_(nb::len(rows));
    nb::object page;
    bool to_end = limit.equal(nb::int_(-1));
    if (!to_end) {
        nb::object stop = nb::steal(PyNumber_Add(offset.ptr(), limit.ptr()));
        if (!stop.is_valid()) core::py::raise_current();
        to_end = stop >= count;
        if (!to_end) page = slice(rows, offset, stop);
    }
    if (to_end) page = slice(rows, offset, nb::none());
    nb::dict answer = core::py::new_dict();
    answer[names().count] = count;
    answer[names().file_content] = page;
    return answer;
}

// The arguments are taken by value as owning objects, so they stay alive in the coroutine while it
// is suspended.
core::Async get_robot_log_content(nb::object self, nb::object offset, nb::object limit) {
    nb::object record = self.attr(names().data);
    nb::object dir = self.attr(names().archive).attr(names().dir);
    nb::object path = nb::str(nb::steal(
        PyNumber_TrueDivide(core::py::import_attr("pathlib", "Path")(dir).ptr(), core::py::text("output.xml").ptr())));
    // Imported before the pool is created, so a missing lxml fails without starting one.
    nb::object etree = import_etree();

    nb::object pool = core::py::global(module, "ThreadPoolExecutor")();
    nb::object parse =
        core::py::global(module, "partial")(etree.attr("parse"), path, nb::arg("parser") = safe_parser(etree));
    nb::object tree = co_await reader::load_in_pool(pool, parse);

    nb::list rows = core::py::new_list();
    MessageFilter filter(self, record);
    if (filter.keeps_any()) {
        // Matches only messages directly under a keyword that is directly under a test of a
        // top-level suite, the depth that keeps() counts on.
        nb::object messages = tree.attr("getroot")().attr("findall")("suite/test/kw/msg");
        nb::str timestamp("timestamp"), level("level");
        for (nb::handle msg : messages) {
            if (!filter.keeps(msg)) continue;
            nb::object attrib = msg.attr("attrib");
            // A message lacking either attribute raises KeyError, while one without text gives
            // None as its third field.
            rows.append(nb::make_tuple(attrib[timestamp], attrib[level], msg.attr("text")));
        }
    }
    co_return page_of(rows, offset, limit);
}

}  // namespace

void add_robot_messages(core::ClassBuilder& b) {
    b.def_async("get_robot_log_content", "self, offset, limit", get_robot_log_content);
}

}  // namespace vyrex::base_reader
