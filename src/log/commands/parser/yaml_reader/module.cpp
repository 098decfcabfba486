// vyrex.log.commands.parser.yaml_reader: the reader of the framework's own
// results document, results.json (preferred) or results.yaml.
//
// `parse()` loads the document in a thread pool of its own, then fills the
// results mapping on the loop thread with the walk of walk.cpp and ends in the
// base reader's `parse()`, which indexes the sections.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/alias_bound.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "core/pyops.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/yaml_reader/fast_json.hpp"
#include "log/commands/parser/yaml_reader/walk.hpp"

#include <memory>
#include <type_traits>

namespace {

using core::CollectorPause;
using vyrex::yaml_reader::FastJson;
using vyrex::yaml_reader::Walk;

core::Kept module;
core::Kept YamlResultParser;

nb::object global(const char* name) {
    return core::global(module, name);
}

// dir / name, as text
nb::object document_path(nb::handle reader, const char* name) {
    return global("os").attr("path").attr("join")(reader.attr("archive").attr("dir"), name);
}

// The top level's `report`, or a new empty mapping when it has none.
nb::object report_of(nb::handle document) {
    return document.attr("get")("report", nb::dict());
}

// with open(path) as f: return load(f)
template <typename Load>
nb::object load_document(nb::handle path, Load load) {
    nb::object file = core::import_attr("builtins", "open")(path);
    nb::object document;
    try {
        CollectorPause pause;
        document = load(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return document;
}

nb::object get_json_data(nb::handle self) {
    nb::object json = global("json");
    return report_of(
        load_document(document_path(self, "results.json"), [&](nb::handle f) { return json.attr("load")(f); }));
}

// Only the safe loaders: the document is data and must never build objects.
// A document that its aliases would blow up is refused before any walk.
nb::object get_yaml_data(nb::handle self) {
    nb::object yaml = global("yaml");
    nb::object document = load_document(document_path(self, "results.yaml"), [&](nb::handle f) {
        if (nb::hasattr(yaml, "CLoader")) return yaml.attr("load")(f, nb::arg("Loader") = yaml.attr("CSafeLoader"));
        return yaml.attr("safe_load")(f);
    });
    core::check_alias_expansion(document, "results.yaml");
    return report_of(document);
}

bool exists(nb::handle path) {
    return core::truthy(global("os").attr("path").attr("exists")(path));
}

// The load runs in a pool made for this call, shut down on every way out.
core::Async parse(nb::object self) {
    CollectorPause pause;
    const char* loader = nullptr;
    nb::object json_path = document_path(self, "results.json");
    bool json = exists(json_path);
    if (json)
        loader = "get_json_data";
    else if (exists(document_path(self, "results.yaml")))
        loader = "get_yaml_data";
    else
        core::raise(PyExc_FileNotFoundError, "Cannot find results.json or reuslts.yaml");
    nb::object load = global("partial")(self.attr(loader));
    // results.json may be read straight from its bytes (fast_json.hpp); the
    // usual load runs when that is not possible.
    std::shared_ptr<FastJson> fast = json ? FastJson::for_reader(self, json_path) : nullptr;
    // The document comes back beside the future rather than as its result: the
    // loop holds on to a finished future for a while, and the document should
    // go as soon as the records are built.
    // The pool's shutdown waits for the job on every way out, so the job may
    // use `fast` without owning it (and its parse goes with it below).
    auto loaded = std::make_shared<nb::object>();
    nb::object job = nb::cpp_function([loaded, load, fast = fast.get()] {
        if (!fast || !fast->parse()) *loaded = load();
    });
    nb::object pool = global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
    co_await vyrex::reader::load_in_pool(pool, job);
    if (fast && !loaded->is_valid()) {
        bool built = fast->build(self);
        fast.reset();
        if (!built) {
            // A document the walk cannot take the fast way: loaded the usual way
            // after all, so that its error (or its records) come out as usual.
            nb::object usual_job = nb::cpp_function([loaded, load] { *loaded = load(); });
            nb::object usual_pool = global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
            co_await vyrex::reader::load_in_pool(usual_pool, usual_job);
        }
    }
    if (loaded->is_valid()) {
        nb::object report = std::move(*loaded);
        self.attr("_parse_job_info")(report);
        self.attr("_parse_job_summary")(report);
        self.attr("_parse_job")(report);
        report.reset();  // the records hold what they need of it
    }
    nb::object parsed = core::super(YamlResultParser, self).attr("parse")();
    vyrex::reader::settle_long_lived();
    co_return parsed;
}

// A plain method of the reader backed by one step of the walk.
template <auto Step>
auto step() {
    return [](nb::handle self, nb::handle element) { return (Walk(self).*Step)(element); };
}

template <auto Step>
auto step_under_parent() {
    return [](nb::handle self, nb::handle element, nb::handle parent_dict) {
        return (Walk(self).*Step)(element, parent_dict);
    };
}

void define_yaml_result_parser(nb::handle base) {
    core::ClassBuilder b(module, "YamlResultParser", {base},
                         "Reads the framework's own results document (results.json, else "
                         "results.yaml) into the results mapping.");
    b.def("get_yaml_data", "self", get_yaml_data);
    b.def("get_json_data", "self", get_json_data);
    b.def_async("parse", "self", parse);
    b.def("_parse_job_summary", "self, element", step<&Walk::parse_job_summary>());
    b.def("_parse_job_info", "self, root_element", step<&Walk::parse_job_info>());
    b.def("_parse_job", "self, root_element", step<&Walk::parse_job>());
    b.def("_parse_job_plugins", "self, element", step<&Walk::parse_job_plugins>());
    b.def("_parse_top_level_plugin", "self, element, parent_dict=None",
          step_under_parent<&Walk::parse_top_level_plugin>());
    b.def("_parse_script_info", "self, script_element", step<&Walk::parse_script_info>());
    b.def("_parse_script", "self, element", step<&Walk::parse_script>());
    b.def("_flat_plugin_sections", "self, element, parent_dict=None", step_under_parent<&Walk::flat_plugin_sections>());
    b.def("_flat_sections", "self, element, parent_dict=None", step_under_parent<&Walk::flat_sections>());
    b.def("_parse_section", "self, element, parent_dict=None", step_under_parent<&Walk::parse_section>());
    b.def("_parse_processor", "self, element, parent_dict=None", step_under_parent<&Walk::parse_processor>());
    b.def("_parse_summary", "self, element", step<&Walk::parse_summary>());
    b.def_static("_parse_result_id", "str_",
                 [](nb::handle str_) -> nb::object { return vyrex::yaml_reader::parse_result_id(str_); });
    b.def_static("_process_runtime", "runtime", [](nb::handle runtime) -> nb::object { return nb::borrow(runtime); });
    b.def_static("_process_datetime", "dt",
                 [](nb::handle dt) -> nb::object { return vyrex::yaml_reader::process_datetime(dt); });
    YamlResultParser = b.finish();
    FastJson::remember_as_built(module, YamlResultParser);
}

}  // namespace

NB_MODULE(yaml_reader, m) {
    core::set_doc(m, "The results reader of the framework's own results document (results.json or results.yaml).");
    module = m;
    vyrex::yaml_reader::set_module(m);
    // The names the reader works with; looked up here at call time, so a patch on
    // the module takes effect.
    core::import_modules(m, {"os", "re", "json", "asyncio", "concurrent.futures", "yaml"});
    core::import_from(m, "functools", {"partial"});
    core::import_from(m, "datetime", {"datetime"});
    nb::object base = vyrex::reader::base_results_parser(m);
    define_yaml_result_parser(base);
}
