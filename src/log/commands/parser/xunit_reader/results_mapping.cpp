// The results mapping of the xUnit reader: the job's summary and information,
// and per suite a task entry with its meta, section records and summary.
#include "log/commands/parser/xunit_reader/results_mapping.hpp"

#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/xunit_reader/model.hpp"
#include "log/commands/parser/xunit_reader/names.hpp"
#include "log/commands/parser/xunit_reader/walk.hpp"

#include <datetime.h>

#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace vyrex::xunit_reader {

// Builds the job summary, job information and per-suite tasks with one set of templates that work
// on two sources: pairs of Python test objects, or suite data already read into C++ structs. Small
// adapter types give both sources the same accessors and iteration, and the public functions at
// the end choose the adapter. For pairs, a reader whose steps may be replaced is routed through
// its own Python methods; suite data goes straight to the templates. Section numbers come from the
// reader's counter, which is handed back after each suite, so the suites must be processed in
// order.
nb::dict init_summary() {
    const Names& n = names();
    nb::dict s = py::new_dict();
    nb::object zero = nb::int_(0);
    for (nb::handle key : {n.k_error, n.k_fail, n.k_skip, n.k_pass, n.k_never_ran, n.k_block, n.k_passx, n.k_unknown,
                           n.k_total_tasks, n.k_applicable_tasks})
        py::set_item(s, key, zero);
    return s;
}

namespace {

// What the record builders read of one suite. `PairSuite` reads a
// (TestSuite, TestResult) pair through the interpreter, as the reader's
// methods are given it; `DataSuite` reads what read_root() found.
struct PairSuite {
    // Passed on to Numbering, which gives it to the reader's counter: reading these objects can
    // run Python code that looks at the counter.
    static constexpr bool plain_records = false;
    nb::handle entry;  // (suite, result), as the reader's steps take it
    // Nothing is cached: each accessor fetches the item and its attribute again. A builder that
    // needs a value more than once keeps it in a local.
    nb::object ts() const { return py::item(entry, nb::int_(0)); }
    nb::object tr() const { return py::item(entry, nb::int_(1)); }
    nb::object name() const { return py::getattr(ts(), names().name); }
    nb::object timestamp() const { return py::getattr(ts(), names().timestamp); }
    nb::object properties() const { return py::getattr(ts(), names().properties); }
    nb::object time() const { return py::getattr(tr(), names().time); }
    nb::object tests_run() const { return py::getattr(tr(), names().testsRun); }
    nb::object errors() const { return py::len(py::getattr(tr(), names().errors)); }
    nb::object failures() const { return py::len(py::getattr(tr(), names().failures)); }
    nb::object skipped() const { return py::len(py::getattr(tr(), names().skipped)); }
    // fn(methodname, time, passed, outcome word) for each case, in suite order.
    template <class Fn>
    void each_case(Fn&& fn) const {
        const Names& n = names();
        py::for_each(ts(), [&](nb::handle tc) {
            nb::object methodname = py::getattr(tc, n.methodname);
            nb::object time = py::getattr(tc, n.time);
            // The outcome word is read off the case only when it did not succeed; a success gets
            // the shared word instead.
            if (succeeded(tc))
                fn(methodname, time, true, n.success);
            else
                fn(methodname, time, false, py::getattr(tc, n.result));
        });
    }
};

// Lets the builders walk a Python iterable of pairs. The suite handed to the callback borrows its
// entry, so it must not be kept after the callback returns.
struct PairSuites {
    nb::handle suites;
    template <class Fn>
    void each(Fn&& fn) const {
        py::for_each(suites, [&](nb::handle entry) {
            PairSuite suite{entry};
            fn(suite);
        });
    }
};

// Offers the accessors of PairSuite over a struct that it only refers to, so the struct must
// outlive it. It has no `entry` member, and scripts_of() uses that to tell the two apart.
struct DataSuite {
    static constexpr bool plain_records = true;
    const SuiteData& data;
    nb::object name() const { return data.name; }
    nb::object timestamp() const { return data.timestamp; }
    nb::object properties() const { return data.properties; }
    nb::object time() const { return data.time; }
    // The number of tests is the number of cases, so it cannot differ from what each_case()
    // visits. The other three counts were made beforehand and are taken as they stand.
    nb::object tests_run() const { return py::check(PyLong_FromSize_t(data.cases.size())); }
    nb::object errors() const { return py::integer(data.errors); }
    nb::object failures() const { return py::integer(data.failures); }
    nb::object skipped() const { return py::integer(data.skipped); }
    template <class Fn>
    void each_case(Fn&& fn) const {
        // Whether a case passed is decided by identity with the shared success word, not by
        // comparing text. Whoever fills CaseData has to store that very object, since an equal
        // string made elsewhere would be reported as not passed.
        for (const CaseData& c : data.cases)
            fn(c.methodname, c.time, c.result.ptr() == names().success.ptr(), c.result);
    }
};

struct DataSuites {
    const std::vector<SuiteData>& suites;
    template <class Fn>
    void each(Fn&& fn) const {
        for (const SuiteData& data : suites) {
            DataSuite suite{data};
            fn(suite);
        }
    }
};

// root.get(name), for any element-tree-like root

nb::object root_attr(nb::handle root, const char* name) {
    return py::call_method(root, names().get, py::text(name));
}

struct Replayed {
    nb::object total = nb::int_(0), error = nb::int_(0), fail = nb::int_(0), skip = nb::int_(0);
};

// Adds up the suites' own counts as Python integers, so large sums do not overflow. No suites give
// four zeros.
template <class Suites>
Replayed replayed(const Suites& suites) {
    Replayed r;
    suites.each([&](auto& suite) {
        r.total = py::add(r.total, suite.tests_run());
        r.error = py::add(r.error, suite.errors());
        r.fail = py::add(r.fail, suite.failures());
        r.skip = py::add(r.skip, suite.skipped());
    });
    return r;
}

// A count of tests is never below 0, whatever a file states.
nb::object at_least_zero(nb::handle count) {
    nb::object zero = nb::int_(0);
    // The comparison gives 1, 0 or, when it raises, -1; the error must be sorted out first because
    // -1 would otherwise count as true.
    int below = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_LT);
    if (below < 0) py::raise_current();
    return below ? zero : nb::borrow(count);
}

// A new summary record, from the reader's _init_summary when a subclass may
// have replaced it.
nb::object fresh_summary(nb::handle self) {
    // A replaced _init_summary decides which further entries the record has; the counters are then
    // written over whatever it returned.
    if (through_self(self)) return py::call_method(self, names()._init_summary);
    return init_summary();
}

// The inputs are raised to 0 before the subtraction, so that a stated -1 errors in 3 tests gives 3
// passes and not 4. The difference is bounded as well: 3 tests with 2 errors and 2 failures would
// leave -1 and are recorded as 0 passes.
void finish_summary(nb::handle s, nb::handle total_in, nb::handle error_in, nb::handle fail_in, nb::handle skip_in) {
    const Names& n = names();
    nb::object total = at_least_zero(total_in), error = at_least_zero(error_in), fail = at_least_zero(fail_in),
               skip = at_least_zero(skip_in);
    py::set_item(s, n.k_total_tasks, total);
    py::set_item(s, n.k_error, error);
    py::set_item(s, n.k_fail, fail);
    py::set_item(s, n.k_skip, skip);
    py::set_item(s, n.k_applicable_tasks, total);
    py::set_item(s, n.k_pass, at_least_zero(py::subtract(py::subtract(py::subtract(total, error), fail), skip)));
}

// The job's counters come from one source: the root's attributes when it
// states all of them (`tests`, `errors`, `failures` and `skip`, also written
// `skipped`), else the replayed cases. Counting some from the root and the
// rest from the cases mixes two counts of different things (a root with
// `skipped` but no `errors` over an errored case would make a pass of -1).
template <class Suites>
nb::object summary_of(nb::handle self, nb::handle root, const Suites& suites) {
    nb::object s = fresh_summary(self);
    // Returns the attribute's raw value, or None when no spelling is present. Conversion waits
    // until all four counters are known to be there, so a malformed number raises only when the
    // root's counts are really used.
    auto counter = [&](std::initializer_list<const char*> attrs) -> nb::object {
        for (const char* name : attrs) {
            nb::object value = root_attr(root, name);
            if (!value.is_none()) return value;
        }
        return nb::none();
    };
    nb::object tests = counter({"tests"}), errors = counter({"errors"}), failures = counter({"failures"}),
               skip = counter({"skip", "skipped"});
    // One missing counter discards the other three. A root with tests="3" and skipped="1" but no
    // `errors` is summarised from the cases alone. The suites are summed only on this path.
    if (tests.is_none() || errors.is_none() || failures.is_none() || skip.is_none()) {
        Replayed r = replayed(suites);
        finish_summary(s, r.total, r.error, r.fail, r.skip);
        return s;
    }
    finish_summary(s, py::to_int(tests), py::to_int(errors), py::to_int(failures), py::to_int(skip));
    return s;
}

// Lays down the keys with default values in their final order, then overwrites some from the root
// and the suites. The reader's own fields are added before that, so the later assignments replace
// values and move no keys.
template <class Suites>
nb::object meta_of(nb::handle self, nb::handle root, const Suites& suites, nb::handle format) {
    const Names& n = names();
    nb::object blank_text = py::getattr(self, n.BLANK);
    nb::dict meta = py::new_dict();
    py::set_item(meta, n.k_suite_name, blank_text);
    py::set_item(meta, n.k_result_id, self.attr("result_id"));
    py::set_item(meta, n.k_result_format, format);
    py::set_item(meta, n.k_submitter, blank_text);
    py::set_item(meta, n.k_testbed, blank_text);
    py::set_item(meta, n.k_run_time, py::text("00:00:00"));
    py::set_item(meta, n.k_start_time, nb::none());
    py::set_item(meta, n.k_stop_time, nb::none());
    py::set_item(meta, n.k_kyl_tree, blank_text);
    py::set_item(meta, n.k_exec_host, blank_text);
    reader::add_reader_fields(meta, self, reader::JobKey::after_archive_location);

    nb::object time = root_attr(root, "time");
    // A blank `time` counts as absent: it never reaches to_timedelta(), and the default text
    // stays. Any other text is converted here, and a failure to convert ends the whole mapping.
    if (!time.is_none() && !py::truthy(py::call_method(time, n.strip))) time = nb::none();
    if (!time.is_none()) py::set_item(meta, n.k_run_time, py::str(to_timedelta(time)));

    suites.each([&](auto& suite) {
        nb::object properties = suite.properties();
        nb::object timestamp = suite.timestamp();
        // Suites are visited in document order and the first non-empty timestamp stays. Timestamps
        // are not compared, so a later suite with an earlier time changes nothing.
        if (!py::truthy(py::item(meta, n.k_start_time)) && py::truthy(timestamp))
            py::set_item(meta, n.k_start_time, timestamp);
        // The entry starts as the reader's BLANK and is open to a suite's value while it is falsy.
        // An empty submitter property therefore leaves the place to the next suite.
        if (!py::truthy(py::item(meta, n.k_submitter)) && py::contains(properties, n.submitter))
            py::set_item(meta, n.k_submitter, py::item(properties, n.submitter));
        // Here the last suite that has the property wins, even with an empty value, so the stop
        // time follows the end of the document while the start time follows its beginning.
        if (py::contains(properties, n.stop_time)) py::set_item(meta, n.k_stop_time, py::item(properties, n.stop_time));
    });
    return meta;
}

// The first word of a suite's `script` property, split into directory and

// file name. A blank property names no script.

struct ScriptWord {
    // These stay null when no script is named; `present` is the only thing to test before reading
    // them.
    nb::object word, name, path;
    bool present = false;
};

// For "suites/net/test_b.py -v" the word is "suites/net/test_b.py", the path "suites/net" and the
// name "test_b.py". Arguments after the first word are dropped, and a script path that contains a
// space is cut at the space.
ScriptWord script_word(nb::handle properties) {
    const Names& n = names();
    ScriptWord w;
    if (!py::contains(properties, n.script)) return w;
    nb::object words = py::call_method(py::item(properties, n.script), n.split);
    if (PyObject_Length(words.ptr()) == 0) return w;
    w.word = py::item(words, nb::int_(0));
    // The split is done by Python's os.path, so the separator rules are those of the platform the
    // reader runs on.
    nb::object parts = core::py::global(module, "os").attr("path").attr("split")(w.word);
    w.path = parts[0];
    w.name = parts[1];
    w.present = true;
    return w;
}

// Only a missing key leads to the fallback; an empty or None value that is present is returned
// unchanged.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    return py::contains(mapping, key) ? py::item(mapping, key) : nb::borrow(fallback);
}

// Without a script both the name and the path are the reader's BLANK, so the record has the same
// set of keys either way. Only their order differs between the two branches.
template <class Suite>
nb::object script_meta_of(nb::handle self, Suite& suite) {
    const Names& n = names();
    ScriptWord w = script_word(suite.properties());
    nb::dict meta = py::new_dict();
    py::set_item(meta, n.k_task_id, suite.name());
    if (w.present) {
        py::set_item(meta, n.k_name, w.name);
        py::set_item(meta, n.k_path, w.path);
    } else {
        nb::object blank_text = py::getattr(self, n.BLANK);
        py::set_item(meta, n.k_path, blank_text);
        py::set_item(meta, n.k_name, blank_text);
    }
    return meta;
}

// The section numbers of one suite's records and their texts. Records of
// plain data (DataSuite) run no Python code between the suite's first number
// and its last; the pairs of test objects may (their iteration and
// attributes), so their numbers go through the reader each time.
class Numbering {
public:
    Numbering(nb::handle self, bool plain_records) : counter_(self, plain_records) {}

    // Adds 1 to the counter; returns (number, its text).
    std::pair<nb::object, nb::object> next() {
        nb::object number = counter_.next();
        long long value;
        // `value` is set only when counted() returns true, so it must not be read otherwise. In
        // that case the text is written directly from the integer; else Python's str() makes it
        // from the number object.
        return {number, counter_.counted(value) ? decimal(value) : py::str(number)};
    }

    // The counter as the records have left it, on the reader.
    void store() { counter_.hand_back(); }

private:
    // str(value) of an int, written straight.
    static nb::object decimal(long long value) {
        // The longest long long, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and its error code needs no test.
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        Py_ssize_t length = end - digits;
        // A maximum character of 127 makes an ASCII string with one byte per character, which is
        // why the digits can be copied in as bytes. The string is new and not yet shared, the only
        // time its contents may be written.
        nb::object text = py::check(PyUnicode_New(length, 127));
        std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), digits, static_cast<size_t>(length));
        return text;
    }

    reader::SequenceCounter counter_;
};

// datetime.timedelta, whose truth and text run no Python code.
PyTypeObject* duration_type() {
    // Looked up once and kept. If the import fails, the exception leaves the static uninitialised,
    // and the next call tries again.
    static PyTypeObject* type = [] {
        auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (!api) py::raise_current();
        return api->DeltaType;
    }();
    return type;
}

// Truth decides, not a test for None: a zero timedelta is false too and gives the fallback
// "00:00:00" in place of its own "0:00:00".
nb::object duration_text(nb::handle time, nb::handle fallback) {
    return py::truthy(time) ? py::str(time) : nb::borrow(fallback);
}

// Owns the numbering for one suite and makes sure that it gets back to the reader. The records
// themselves are built by the overload below.
template <class Suite>
nb::object script_sections_of(nb::handle self, Suite& suite) {
    Numbering numbering(self, Suite::plain_records);
    try {
        nb::object sections = script_sections_of(self, suite, numbering);
        // Must come before the return: the next suite starts a new Numbering from the reader, and
        // a count not stored would hand out the same numbers twice.
        numbering.store();
        return sections;
    } catch (...) {
        // A suite that fails halfway stores its count too, so the reader's counter covers the
        // numbers drawn before the exception.
        py::rethrow_after([&] { numbering.store(); });
    }
}

// Makes the suite's record first and then one per case, in suite order. With the counter at 7 and
// two cases, the suite becomes 8 and the cases 9 and 10, which both name "8" as parent id and [8]
// as parents.
template <class Suite>
nb::object script_sections_of(nb::handle self, Suite& suite, Numbering& numbering) {
    const Names& n = names();
    nb::object properties = suite.properties();
    ScriptWord w = script_word(properties);
    nb::object blank_text = py::getattr(self, n.BLANK);
    nb::object zero_duration = py::text("00:00:00");
    nb::object log_file = get_or(properties, n.log, blank_text);
    nb::object source_file = w.present ? w.word : blank_text;
    nb::object zero = nb::int_(0), minus_one = nb::int_(-1), empty = py::text("");

    nb::list sections = py::new_list();
    nb::dict record = py::new_dict();
    py::set_item(record, n.k_start_time, suite.timestamp());
    // A suite without the property gets None here, not BLANK as the log file does.
    py::set_item(record, n.k_stop_time, get_or(properties, n.stop_time, nb::none()));
    py::set_item(record, n.k_run_time, duration_text(suite.time(), zero_duration));
    py::set_item(record, n.k_section_name, w.present ? w.name : blank_text);
    py::set_item(record, n.k_log_file, log_file);
    py::set_item(record, n.k_section_id, suite.name());
    py::set_item(record, n.k_section_type, py::text("testscript"));
    py::set_item(record, n.k_log_start, zero);
    py::set_item(record, n.k_log_size, minus_one);
    py::set_item(record, n.k_result, blank_text);
    py::set_item(record, n.k_description, py::text("Test Suite Section"));
    py::set_item(record, n.k_parent_id, nb::none());
    py::set_item(record, n.k_parents, py::new_list());
    py::set_item(record, n.k_source_file, source_file);
    py::set_item(record, n.k_source_line, zero);
    // Drawn before any case is visited, so a parent's number is below those of its cases. The
    // template needs the text as well.
    auto [suite_number, suite_id] = numbering.next();
    py::set_item(record, n.k_sequence_number, suite_number);
    py::set_item(record, n.k_id, suite_id);
    py::set_item(record, n.k_steps, empty);
    sections.append(record);

    nb::object passed = py::text("passed"), testcase = py::text("testcase"),
               description = py::text("Test Case Section");
    // Fixes the key order and the shared values of the case records. The None entries are
    // placeholders; of these, start and stop time are never filled in.
    nb::dict case_template = py::new_dict();
    for (auto [key, value] : std::initializer_list<std::pair<nb::handle, nb::handle>>{{n.k_start_time, Py_None},
                                                                                      {n.k_stop_time, Py_None},
                                                                                      {n.k_run_time, Py_None},
                                                                                      {n.k_section_name, Py_None},
                                                                                      {n.k_section_id, Py_None},
                                                                                      {n.k_section_type, testcase},
                                                                                      {n.k_log_file, log_file},
                                                                                      {n.k_log_start, zero},
                                                                                      {n.k_log_size, minus_one},
                                                                                      {n.k_result, Py_None},
                                                                                      {n.k_description, description},
                                                                                      {n.k_parent_id, suite_id},
                                                                                      {n.k_parents, Py_None},
                                                                                      {n.k_source_file, source_file},
                                                                                      {n.k_source_line, zero},
                                                                                      {n.k_sequence_number, Py_None},
                                                                                      {n.k_id, Py_None},
                                                                                      {n.k_steps, empty}})
        py::set_item(case_template, key, value);
    // A case record differs from the template of its outcome in its own values
    // only: one template per outcome, for the few outcomes there are.
    std::vector<std::pair<nb::object, nb::object>> outcome_templates;  // (result, template)
    // Finds the template by the identity of the result object. At most eight are kept, so the
    // linear search stays short even if each case brings its own string object. After that an
    // unknown result gets an invalid handle, and the caller sets the result itself.
    auto template_of = [&](nb::handle result) -> nb::handle {
        for (const auto& [value, made] : outcome_templates)
            if (value.ptr() == result.ptr()) return made;
        if (outcome_templates.size() == 8) return nb::handle();
        nb::object made = py::check(PyDict_Copy(case_template.ptr()));
        py::set_item(made, n.k_result, result);
        // The list keeps the result alive, so its address cannot come to belong to another object
        // while it serves as a key. It also owns the dict behind the returned handle, which stays
        // valid when the vector grows.
        outcome_templates.emplace_back(nb::borrow(result), made);
        return made;
    };
    // Durations repeat across cases; their texts are made once each.
    std::unordered_map<PyObject*, nb::object> duration_texts;
    suite.each_case([&](nb::handle methodname, nb::handle time, bool case_passed, nb::handle word) {
        nb::object run_time;
        // Keyed by the address of the time object. Cases that share one object, such as None,
        // share one text; equal durations in separate objects are formatted separately.
        if (auto found = duration_texts.find(time.ptr()); found != duration_texts.end()) {
            run_time = found->second;
        } else {
            // Python code that a time of another type may run sees the counter as it is.
            if (!time.is_none() && Py_TYPE(time.ptr()) != duration_type()) numbering.store();
            // Both the truth test and str() may run code of the time's own type, so the counter
            // has to be stored before this call, not after it.
            run_time = duration_text(time, zero_duration);
            duration_texts.emplace(time.ptr(), run_time);
        }
        // A copy of the template keeps the key order; only the case's own values change.
        nb::handle result = case_passed ? nb::handle(passed) : word;
        // The handle is invalid once the table is full and the result is new; both the copy and
        // the result entry below depend on that.
        nb::handle outcome_template = template_of(result);
        nb::object record =
            py::check(PyDict_Copy(outcome_template.is_valid() ? outcome_template.ptr() : case_template.ptr()));
        py::set_item(record, n.k_run_time, run_time);
        py::set_item(record, n.k_section_name, methodname);
        py::set_item(record, n.k_section_id, methodname);
        // An outcome template already contains the result, so only a copy of the general template
        // needs it set.
        if (!outcome_template.is_valid()) py::set_item(record, n.k_result, result);
        // The list is made anew for each record because the dict copy is shallow and one in the
        // template would be shared by them.
        nb::object parents = py::check(PyList_New(1));
        // PyList_SET_ITEM takes over a reference, so a new one is made for it; the suite's number
        // is still needed for the cases that follow.
        PyList_SET_ITEM(parents.ptr(), 0, Py_NewRef(suite_number.ptr()));
        py::set_item(record, n.k_parents, parents);
        // Drawn last, after the values that can raise, so a case whose duration cannot be
        // formatted uses up no number.
        auto [number, id] = numbering.next();
        py::set_item(record, n.k_sequence_number, number);
        py::set_item(record, n.k_id, id);
        sections.append(record);
    });
    return sections;
}

// Counts one suite from its own figures, never from the root's attributes. For a suite of 6 tests
// with 1 error, 2 failures and 1 skip, the passes are 2.
template <class Suite>
nb::object script_summary_of(nb::handle self, Suite& suite) {
    const Names& n = names();
    nb::object s = fresh_summary(self);
    nb::object error = suite.errors();
    nb::object fail = suite.failures();
    nb::object skip = suite.skipped();
    nb::object total = suite.tests_run();
    py::set_item(s, n.k_error, error);
    py::set_item(s, n.k_fail, fail);
    py::set_item(s, n.k_skip, skip);
    py::set_item(s, n.k_total_tasks, total);
    py::set_item(s, n.k_applicable_tasks, total);
    py::set_item(s, n.k_pass, py::subtract(py::subtract(py::subtract(total, error), fail), skip));
    return s;
}

template <class Suites>
void scripts_of(nb::handle self, const Suites& suites) {
    const Names& n = names();
    nb::list scripts = py::new_list();
    // Attached to the results before it is filled, so code run by a replaced step can see the
    // tasks finished so far, and they remain if a later suite raises.
    py::set_item(py::getattr(self, n.results), n.k_scripts, scripts);
    // Asked once for the whole run; the answer holds for the suites that follow.
    bool via_self = through_self(self);
    suites.each([&](auto& suite) {
        nb::object meta, sections, summary;
        // Only a suite that still has its pair can be passed to the reader's Python methods. For
        // DataSuite the condition is false at compile time and the branch is dropped, as there is
        // no object to pass.
        if constexpr (requires { suite.entry; }) {
            if (via_self) {
                meta = py::call_method(self, n._parse_script_meta, suite.entry);
                sections = py::call_method(self, n._parse_script_sections, suite.entry);
                summary = py::call_method(self, n._parse_script_summary, suite.entry);
            }
        }
        // A null `meta` means that the reader's methods were not used. A method that returns None
        // still gives a valid object, so the built-in steps do not run a second time over it.
        if (!meta.is_valid()) {
            meta = script_meta_of(self, suite);
            sections = script_sections_of(self, suite);
            summary = script_summary_of(self, suite);
        }
        nb::dict task = py::new_dict();
        py::set_item(task, n.k_meta, meta);
        py::set_item(task, n.k_sections, sections);
        py::set_item(task, n.k_summary, summary);
        scripts.append(task);
    });
}

// The summary and the job information are stored before the suites are turned into tasks, so both
// are in the results if a suite's records raise.
template <class Suites>
void result_of(nb::handle self, nb::handle root, const Suites& suites, nb::handle format) {
    const Names& n = names();
    nb::object results = py::getattr(self, n.results);
    py::set_item(results, n.k_summary, summary_of(self, root, suites));
    py::set_item(results, n.k_meta, meta_of(self, root, suites, format));
    scripts_of(self, suites);
}

// The same through the reader's steps, for a subclass that replaces some.
void result_through_self(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
    const Names& n = names();
    nb::object results = py::getattr(self, n.results);
    py::set_item(results, n.k_summary, py::call_method(self, n._organize_summary, root, suites));
    py::set_item(results, n.k_meta, py::call_method(self, n._organize_meta, root, suites, format));
    // The return value is ignored, unlike those of the two steps above: this step puts its list
    // into the results itself.
    py::call_method(self, n._organize_scripts, suites);
}

}  // namespace

// Entry points for single steps, working on pairs. They run the built-in step itself and do not
// look up a replacement of that same step, so a subclass method can call back to them without
// looping.
nb::object organize_summary(nb::handle self, nb::handle root, nb::handle suites) {
    return summary_of(self, root, PairSuites{suites});
}
nb::object organize_meta(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
    return meta_of(self, root, PairSuites{suites}, format);
}
nb::object parse_script_meta(nb::handle self, nb::handle script) {
    // Needs a name of its own because the template takes the suite by non-const reference, to
    // which a temporary does not bind.
    PairSuite suite{script};
    return script_meta_of(self, suite);
}
nb::object parse_script_sections(nb::handle self, nb::handle script) {
    PairSuite suite{script};
    return script_sections_of(self, suite);
}
nb::object parse_script_summary(nb::handle self, nb::handle script) {
    PairSuite suite{script};
    return script_summary_of(self, suite);
}
void organize_scripts(nb::handle self, nb::handle suites) {
    scripts_of(self, PairSuites{suites});
}
// The choice is made once here. On the Python route the reader's methods receive the original
// `suites` object, possibly several times, so it has to be something that can be iterated more
// than once, such as a list.
void organize_result(nb::handle self, nb::handle root, nb::handle suites, nb::handle format) {
    if (through_self(self))
        result_through_self(self, root, suites, format);
    else
        result_of(self, root, PairSuites{suites}, format);
}
// Takes suites already read into structs, which must stay alive until it returns. It does not ask
// whether the reader replaces its organising or parsing steps and never calls them, so it suits
// only a reader that keeps the built-in ones.
void organize_result(nb::handle self, nb::handle root, const std::vector<SuiteData>& suites, nb::handle format) {
    result_of(self, root, DataSuites{suites}, format);
}

}  // namespace vyrex::xunit_reader
