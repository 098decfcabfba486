// What every results reader does the same way: derive from the base reader,
// load its document off the event loop in a pool made for that one load, and
// fill the job information that comes from the reader's own arguments.
//
// `parse<Steps>` is every reader's `parse()`. It owns the order, so that no
// reader can get it wrong:
//
//   1. make the pool                  Steps::make_pool(self)
//   2. await the load in it           Steps::load(self); the pool is shut
//                                     down, waiting for its worker, on every
//                                     way out (core/pool.hpp)
//   3. build the results mapping      Steps::build(self, document)
//   4. end in the base reader's parse()
//
// The cyclic collector is the program's throughout: the build runs under
// whatever setting, thresholds and schedule the program keeps, as json.load
// or ElementTree would, and the package never changes them.
//
// A reader that loads nothing has no make_pool/load and starts at step 3,
// awaiting nothing. A reader gives its class (Steps::cls()), its pool, what
// runs in the pool and its build; nothing else.
//
// A reader whose first load may hand over something its build cannot take
// after all (the native reader's direct read of results.json) gives
// Steps::load_again too, and a build that answers whether it built: when it
// did not, a second load, in a pool of its own, is awaited, and its document
// is built.
#pragma once

#include "core/aio.hpp"
#include "core/pool.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <concepts>
#include <memory>
#include <utility>

namespace vyrex::reader {

// The base class every reader derives from, also set on the reader's module
// as BaseResultsParser. Without the section model a reader module refuses to
// load, so the registry leaves it out.
inline nb::object base_results_parser(nb::handle module) {
    nb::object base = core::py::import_attr("vyrex.log.commands.parser.base_parser", "BaseResultsParser");
    if (base.is_none()) core::py::raise(PyExc_ImportError, "BaseResultsParser is not available");
    nb::setattr(module, "BaseResultsParser", base);
    return base;
}

// The pool guard of every reader's load (see core/pool.hpp).
using core::load_in_pool;

// What runs in the reader's pool: `job()`, or `job(arg)` when there is an
// `arg`. With `beside`, the job leaves the document there and returns None:
// the loop holds on to a finished future for a while, and the document should
// go as soon as the records are built. A job that crosses into another
// process returns it.
struct Load {
    nb::object job;
    nb::object arg;
    std::shared_ptr<nb::object> beside;
    bool close_arg = false;  // `arg` is a file opened for the job
};

// The document as `load(arg)` returns it, through the future.
inline Load returned_by(nb::object load, nb::object arg) {
    return {std::move(load), std::move(arg), nullptr};
}

// The document as `load(file)` returns it, through the future, where `file`
// was opened for this one job: the pool takes what it needs of it when the
// job is handed over (a process pool sends the open file along), and it is
// closed right after, whether the job could be handed over or not.
inline Load given_file(nb::object load, nb::object file) {
    return {std::move(load), std::move(file), nullptr, true};
}

// The document that `load()` gives, left beside the future (a thread pool's
// job only).
inline Load left_beside(nb::object load) {
    auto slot = std::make_shared<nb::object>();
    nb::object job = core::function({"load", ""}, [slot, load] { *slot = load(); });
    return {std::move(job), nb::object(), std::move(slot)};
}

template <class Steps>
concept LoadsADocument = requires(nb::handle self) {
    { Steps::make_pool(self) } -> std::convertible_to<nb::object>;
    { Steps::load(self) } -> std::convertible_to<Load>;
};

template <class Steps>
concept LoadsAgain = requires(nb::handle self, nb::handle document) {
    { Steps::load_again(self) } -> std::convertible_to<Load>;
    { Steps::build(self, document) } -> std::same_as<bool>;
};

// Steps 1 and 2 up to the await: the pool, and `step`'s job started in it.
// The pool is shut down if `step` fails; after that the awaiter owns it.
template <class Steps>
core::PoolLoad start_load(nb::handle self, Load (*step)(nb::handle), Load& load) {
    nb::object pool = Steps::make_pool(self);
    try {
        load = step(self);
    } catch (...) {
        core::py::rethrow_after([&] { core::shut_down(pool); });
    }
    if (!load.arg.is_valid()) return core::load_in_pool(std::move(pool), load.job);
    if (!load.close_arg) return core::load_in_pool(std::move(pool), load.job, load.arg);
    auto close = [&] { load.arg.attr("close")(); };
    std::optional<core::PoolLoad> started;
    try {
        started.emplace(core::load_in_pool(std::move(pool), load.job, load.arg));
    } catch (...) {
        core::py::rethrow_after(close);
    }
    close();
    return std::move(*started);
}

// The document of a finished load.
inline nb::object document_of(nb::object result, Load& load) {
    return load.beside ? std::exchange(*load.beside, nb::object()) : std::move(result);
}

// Every reader's `parse()` (see the top of this file).
template <class Steps>
core::Async parse(nb::object self) {
    nb::object document = nb::none();
    if constexpr (LoadsADocument<Steps>) {
        Load load;
        document = document_of(co_await start_load<Steps>(self, Steps::load, load), load);
    }
    if constexpr (LoadsAgain<Steps>) {
        bool built = Steps::build(self, document);
        document.reset();
        if (!built) {
            Load load;
            document = document_of(co_await start_load<Steps>(self, Steps::load_again, load), load);
            Steps::build(self, document);
        }
    } else {
        Steps::build(self, document);
    }
    document.reset();  // the records hold what they need of it
    co_return core::super(Steps::cls(), self).attr("parse")();
}

// Whether a reader object replaces one of its class's steps: its type (a
// Python subclass) resolves one of `steps` to something other than the
// reader class `cls` does, or the class itself was changed since it was
// built. Then every step is called through the object, in the order the
// steps call each other, so that the replacement runs where the class's own
// step would; otherwise the steps call each other directly. Asked once per
// step call that may call others: a few lookups on the type.
inline bool replaces_steps(nb::handle self, nb::handle cls, std::initializer_list<const char*> steps) {
    if (!core::as_built(cls)) return true;
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    if (type.ptr() == cls.ptr()) return false;
    for (const char* step : steps) {
        nb::handle name = core::py::intern(step);
        PyObject* mine = PyObject_GetAttr(type.ptr(), name.ptr());
        if (!mine) {
            // A subclass that hides a step replaces it; any other failure is raised.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::py::raise_current();
            PyErr_Clear();
            return true;
        }
        nb::object owned = nb::steal(mine);
        if (mine != core::py::getattr(cls, name).ptr()) return true;
    }
    return false;
}

// Where a reader's job information has `job` (the suite name again): right
// after `archive_location`, or just before `meta_info`.
enum class JobKey { after_archive_location, before_meta_info };

// The keys of the job information that a reader takes from its own
// arguments, appended in the reader's order: archive_location, related_id,
// component, branch, created_by, meta_info, and `job` where `at` says.
inline void add_reader_fields(nb::handle meta, nb::handle reader, JobKey at) {
    nb::dict m = nb::borrow<nb::dict>(meta);
    m["archive_location"] = core::py::str(nb::object(reader.attr("archive").attr("file")));
    if (at == JobKey::after_archive_location) m["job"] = nb::object(m["suite_name"]);
    for (const char* key : {"related_id", "component", "branch", "created_by"}) m[key] = reader.attr(key);
    if (at == JobKey::before_meta_info) m["job"] = nb::object(m["suite_name"]);
    m["meta_info"] = reader.attr("meta_info");
}

}  // namespace vyrex::reader
