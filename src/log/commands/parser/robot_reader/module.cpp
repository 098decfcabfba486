// vyrex.log.commands.parser.robot_reader: turns a Robot Framework
// `output.xml` into the results mapping.
//
// The document is parsed by lxml in a thread pool of its own (no entity
// expanded, nothing fetched: the file comes from outside); the mapping is then
// built on the loop thread by the walk of walk.cpp. The public lookup methods
// (`_get_text`, `_get_attrib`) evaluate their path with XPath.
//
// When nothing but the walk will see the document (the reader's own steps,
// its own get_root), the load leaves out the blank text between elements,
// about a fifth of the tree, which the walk never reads. The texts it does
// read are checked to be exactly those of the full tree, and a document where
// one may differ is parsed again in full.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/records.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/robot_reader/names.hpp"
#include "log/commands/parser/robot_reader/walk.hpp"

#include <memory>
#include <utility>

namespace vyrex::robot_reader {
namespace {

constexpr const char* MODULE_NAME = "vyrex.log.commands.parser.robot_reader";
constexpr const char* RESULT_FILE = "output.xml";

core::Kept module;
core::Kept RobotReader;

using reader::check;

// lxml is needed for Robot results only, so it is imported by the load.
nb::object import_etree() {
    try {
        return core::py::import("lxml.etree");
    } catch (nb::python_error&) {
        core::py::global(module, "logger")
            .attr("error")(
                "Optional package 'lxml' is not found. \n"
                "To view robot result, please run 'pip install lxml'.");
        throw;
    }
}

// Set on the pool's thread while parse() runs get_root for the walk alone.
thread_local bool loading_for_walk = false;
// Set by that get_root when the tree it returns has no blank text: the plan
// of the tree for the walk.
thread_local std::shared_ptr<JobPlan> loaded_plan;

nb::object parse_file(nb::handle etree, nb::handle path, bool without_blanks) {
    // The file comes from outside: no entity is expanded and nothing is fetched.
    nb::object parser =
        // CDATA sections stay nodes of their own there: merged into the text
        // around them, they would hide the blanks dropped before them.
        without_blanks ? etree.attr("XMLParser")(nb::arg("resolve_entities") = false, nb::arg("no_network") = true,
                                                 nb::arg("remove_blank_text") = true, nb::arg("strip_cdata") = false)
                       : etree.attr("XMLParser")(nb::arg("resolve_entities") = false, nb::arg("no_network") = true);
    return etree.attr("parse")(path, parser);
}

nb::object get_root(nb::handle self) {
    bool for_walk = std::exchange(loading_for_walk, false);
    nb::object etree = import_etree();
    nb::object dir = core::py::import_attr("pathlib", "Path")(self.attr("archive").attr("dir"));
    nb::object path = core::py::str(check(PyNumber_TrueDivide(dir.ptr(), core::py::text(RESULT_FILE).ptr())));
    if (for_walk) {
        nb::object tree = parse_file(etree, path, true);
        if ((loaded_plan = plan_job(tree))) return tree;
        tree.reset();  // gone before the full parse
    }
    return parse_file(etree, path, false);
}

}  // namespace

bool through_self(nb::handle self) {
    return reader::replaces_steps(self, RobotReader,
                                  {"_parse_job_info", "_parse_job", "_parse_job_summary", "_parse_summary",
                                   "_parse_script_summary", "_parse_script_info", "_parse_script", "_parse_testcase",
                                   "_parse_testsections", "_parse_section", "_parse_init_info"});
}

namespace {

// Whether `get_root`, as the reader resolves it, is the class's own bound to
// the reader, and the reader's steps are the class's own: then only the walk
// sees the document.
bool only_the_walk_reads(nb::handle self, nb::handle get_root) {
    if (!PyCFunction_Check(get_root.ptr()) || PyCFunction_GET_SELF(get_root.ptr()) != self.ptr() || through_self(self))
        return false;
    nb::object own = core::py::getattr(RobotReader, core::py::intern("get_root"));
    descrgetfunc bind = Py_TYPE(own.ptr())->tp_descr_get;
    if (!bind) return false;
    nb::object bound = check(bind(own.ptr(), self.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    // Two built-in methods are equal when they are one C function bound to one object.
    return PyCFunction_Check(bound.ptr()) && core::py::equal(get_root, bound);
}

// The document of a load for the walk alone that left out blank text, with
// its plan.
constexpr const char* WITHOUT_BLANKS = "vyrex.robot_reader.tree_without_blanks";
struct PlannedTree {
    nb::object tree;
    std::shared_ptr<JobPlan> plan;
};

// The steps of parse() (see skeleton.hpp).
struct Steps {
    static nb::handle cls() { return RobotReader; }
    static nb::object make_pool(nb::handle) { return core::py::global(module, "ThreadPoolExecutor")(); }

    static reader::Load load(nb::handle self) {
        nb::object get_root = self.attr("get_root");
        if (!only_the_walk_reads(self, get_root)) return reader::left_beside(std::move(get_root));
        auto slot = std::make_shared<nb::object>();
        nb::object job = core::function({"load", ""}, [slot, get_root] {
            struct Reset {
                ~Reset() {
                    loading_for_walk = false;
                    loaded_plan.reset();
                }
            } reset;
            loading_for_walk = true;
            nb::object tree = get_root();
            if (!loaded_plan) {
                *slot = std::move(tree);
                return;
            }
            auto planned = std::make_unique<PlannedTree>(PlannedTree{std::move(tree), std::move(loaded_plan)});
            *slot = nb::capsule(planned.get(), WITHOUT_BLANKS,
                                [](void* p) noexcept { delete static_cast<PlannedTree*>(p); });
            planned.release();  // the capsule owns it now
        });
        return {std::move(job), nb::object(), std::move(slot)};
    }

    // A class changed while its document loaded: its steps get the full tree.
    static reader::Load load_again(nb::handle self) { return reader::left_beside(self.attr("get_root")); }

    static bool build(nb::handle self, nb::handle document) {
        nb::handle tree = document;
        const JobPlan* plan = nullptr;
        if (PyCapsule_IsValid(document.ptr(), WITHOUT_BLANKS)) {
            if (through_self(self)) return false;
            auto* planned = static_cast<PlannedTree*>(PyCapsule_GetPointer(document.ptr(), WITHOUT_BLANKS));
            tree = planned->tree;
            plan = planned->plan.get();
        }
        if (through_self(self)) {
            self.attr("_parse_job_info")(tree, names().robot);
            self.attr("_parse_job")(tree);
            self.attr("_parse_job_summary")(tree);
            return true;
        }
        parse_job_info(self, tree, names().robot);
        parse_planned_job(self, tree, plan);
        parse_job_summary(self, tree);
        return true;
    }
};

// ---------------------------------------------------------------------------
// The class

nb::object get_text(nb::handle, nb::handle element, nb::handle path, nb::handle fallback) {
    nb::object found = element.attr("xpath")(path);
    if (!core::py::truthy(found)) return nb::borrow(fallback);
    nb::object text = found[0].attr("text");
    if (text.is_none() || !core::py::truthy(text)) return nb::borrow(fallback);
    return text;
}

nb::object get_attrib(nb::handle, nb::handle element, nb::handle path, nb::handle attrib, nb::handle fallback) {
    nb::object found = element.attr("xpath")(path);
    if (!core::py::truthy(found)) return nb::borrow(fallback);
    nb::object value = found[0].attr("get")(attrib);
    if (value.is_none() || !core::py::truthy(value)) return nb::borrow(fallback);
    return value;
}

void define_robot_reader(nb::handle base) {
    core::ClassBuilder b(module, "RobotReader", {base}, "Reads the results of a Robot Framework run (output.xml).");
    b.def_async("parse", "self", reader::parse<Steps>);
    b.def("get_root", "self", get_root);
    b.def("_parse_job_info", "self, root_element, _format", parse_job_info);
    b.def("_parse_job", "self, root_element", parse_job);
    b.def("_parse_job_summary", "self, element", parse_job_summary);
    b.def("_parse_summary", "self, element", core::without_self(parse_summary));
    b.def("_parse_script_summary", "self, element, id", core::without_self(parse_script_summary));
    b.def("_parse_script_info", "self, script_element", core::without_self(parse_script_info));
    b.def("_parse_script", "self, element", parse_script);
    b.def("_parse_testcase", "self, element, parent, parents", parse_testcase);
    b.def("_parse_testsections", "self, element, parent, parents", parse_testsections);
    b.def("_parse_section", "self, element, parent, section_type='testsection', parents=None", parse_section);
    b.def("_parse_init_info", "self, element, section_type='testsection'", core::without_self(parse_init_info));
    b.def("_get_text", "self, element, path, default=''", get_text);
    b.def("_get_attrib", "self, element, path, attrib, default=''", get_attrib);
    RobotReader = b.finish();
}

}  // namespace
}  // namespace vyrex::robot_reader

VYREX_MODULE(robot_reader, m) {
    core::set_doc(m, "The results reader of Robot Framework runs (output.xml).");
    using namespace vyrex::robot_reader;
    module = m;
    vyrex::robot_reader::names.make();
    init_walk();
    nb::object base = vyrex::reader::base_results_parser(m);
    core::import_from(m, "concurrent.futures", {"ThreadPoolExecutor"});
    m.attr("logger") = core::py::logger(MODULE_NAME);
    define_robot_reader(base);
}
