// vyrex.log.commands.parser.yaml_reader: the reader of the framework's own
// results document, results.json (preferred) or results.yaml.
//
// `parse()` is the readers' own (common/skeleton.hpp): the document is loaded
// in a thread pool of its own, the results mapping is filled on the loop
// thread with the walk of walk.cpp.
#include "core/module.hpp"
#include "core/aio.hpp"
#include "core/alias_bound.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"
#include "log/commands/parser/common/skeleton.hpp"
#include "log/commands/parser/yaml_reader/fast_json.hpp"
#include "log/commands/parser/yaml_reader/names.hpp"
#include "log/commands/parser/yaml_reader/walk.hpp"

#include <memory>
#include <type_traits>

namespace {

using vyrex::yaml_reader::FastJson;
using vyrex::yaml_reader::Walk;

core::Kept module;
core::Kept YamlResultParser;

// dir / name, as text
nb::object document_path(nb::handle reader, const char* name) {
    return core::py::global(module, "os").attr("path").attr("join")(reader.attr("archive").attr("dir"), name);
}

// The top level's `report`, or a new empty mapping when it has none.
nb::object report_of(nb::handle document) {
    return document.attr("get")("report", core::py::new_dict());
}

// with open(path) as f: return load(f)
template <typename Load>
nb::object load_document(nb::handle path, Load load) {
    nb::object file = core::py::import_attr("builtins", "open")(path);
    nb::object document;
    try {
        document = load(file);
    } catch (...) {
        core::py::rethrow_after([&] { file.attr("close")(); });
    }
    file.attr("close")();
    return document;
}

// The one place where results.json is read.
nb::object load_json(nb::handle path) {
    nb::object json = core::py::global(module, "json");
    return load_document(path, [&](nb::handle f) { return json.attr("load")(f); });
}

nb::object get_json_data(nb::handle self) {
    return report_of(load_json(document_path(self, "results.json")));
}

// Only the safe loaders: the document is data and must never build objects.
// A document that its aliases would blow up is refused before any walk.
nb::object get_yaml_data(nb::handle self) {
    nb::object yaml = core::py::global(module, "yaml");
    nb::object document = load_document(document_path(self, "results.yaml"), [&](nb::handle f) {
        if (nb::hasattr(yaml, "CLoader")) return yaml.attr("load")(f, nb::arg("Loader") = yaml.attr("CSafeLoader"));
        return yaml.attr("safe_load")(f);
    });
    core::check_alias_expansion(document, "results.yaml");
    return report_of(document);
}

bool exists(nb::handle path) {
    return core::py::truthy(core::py::global(module, "os").attr("path").attr("exists")(path));
}

}  // namespace

bool vyrex::yaml_reader::through_self(nb::handle reader) {
    return vyrex::reader::replaces_steps(
        reader, YamlResultParser,
        {"get_yaml_data", "get_json_data", "_parse_job_summary", "_parse_job_info", "_parse_job", "_parse_job_plugins",
         "_parse_top_level_plugin", "_parse_script_info", "_parse_script", "_flat_plugin_sections", "_flat_sections",
         "_parse_section", "_parse_processor", "_parse_summary"});
}

namespace {

// The steps of parse() (see skeleton.hpp).
struct Steps {
    static nb::handle cls() { return YamlResultParser; }

    static nb::object make_pool(nb::handle) {
        return core::py::global(module, "concurrent").attr("futures").attr("ThreadPoolExecutor")();
    }

    // results.json when there is one, else results.yaml. results.json may be
    // read straight from its bytes (fast_json.hpp): the job then hands over
    // the parsed file, in a capsule, instead of the document.
    static vyrex::reader::Load load(nb::handle self) {
        nb::object json_path = document_path(self, "results.json");
        if (!exists(json_path)) {
            if (!exists(document_path(self, "results.yaml")))
                core::py::raise(PyExc_FileNotFoundError, "Cannot find results.json or reuslts.yaml");
            return usual_load(self, "get_yaml_data");
        }
        std::shared_ptr<FastJson> fast = FastJson::for_reader(self, json_path);
        if (!fast) return usual_load(self, "get_json_data");
        nb::object load = core::py::global(module, "partial")(self.attr("get_json_data"));
        auto slot = std::make_shared<nb::object>();
        nb::object job = core::function({"load", ""}, [slot, load, fast] {
            *slot = fast->parse()
                        ? nb::capsule(new std::shared_ptr<FastJson>(fast), kParsedJson,
                                      [](void* p) noexcept { delete static_cast<std::shared_ptr<FastJson>*>(p); })
                        : load();
        });
        return {std::move(job), nb::object(), std::move(slot)};
    }

    // A parsed results.json whose records cannot be built from it after all:
    // the usual way, so that its error (or its records) come out as usual.
    static vyrex::reader::Load load_again(nb::handle self) { return usual_load(self, "get_json_data"); }

    static bool build(nb::handle self, nb::handle document) {
        if (PyCapsule_IsValid(document.ptr(), kParsedJson))
            return (*static_cast<std::shared_ptr<FastJson>*>(PyCapsule_GetPointer(document.ptr(), kParsedJson)))
                ->build(self);
        self.attr("_parse_job_info")(document);
        self.attr("_parse_job_summary")(document);
        self.attr("_parse_job")(document);
        return true;
    }

private:
    static constexpr const char* kParsedJson = "vyrex.yaml_reader.parsed_json";

    static vyrex::reader::Load usual_load(nb::handle self, const char* loader) {
        return vyrex::reader::left_beside(core::py::global(module, "partial")(self.attr(loader)));
    }
};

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
    b.def_async("parse", "self", vyrex::reader::parse<Steps>);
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

VYREX_MODULE(yaml_reader, m) {
    core::set_doc(m, "The results reader of the framework's own results document (results.json or results.yaml).");
    module = m;
    vyrex::yaml_reader::names.make();
    vyrex::yaml_reader::set_module(m);
    // The names the reader works with; looked up here at call time, so a patch on
    // the module takes effect.
    core::import_modules(m, {"os", "re", "json", "asyncio", "concurrent.futures", "yaml"});
    core::import_from(m, "functools", {"partial"});
    core::import_from(m, "datetime", {"datetime"});
    nb::object base = vyrex::reader::base_results_parser(m);
    define_yaml_result_parser(base);
}
