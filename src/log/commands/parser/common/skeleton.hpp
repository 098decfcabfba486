// What every results reader does the same way: derive from the base reader,
// load its document off the event loop in a pool made for that one load, and
// fill the job information that comes from the reader's own arguments.
//
// A reader's `parse()` reads as: make the pool, `co_await load_in_pool(...)`,
// build the mapping from the loaded document, end in the base `parse()`.
#pragma once

#include "core/aio.hpp"
#include "core/pool.hpp"
#include "core/py.hpp"
#include "core/pyops.hpp"

#include <memory>
#include <utility>

namespace vyrex::reader {

// The base class every reader derives from, also set on the reader's module
// as BaseResultsParser. Without the section model a reader module refuses to
// load, so the registry leaves it out.
inline nb::object base_results_parser(nb::handle module) {
    nb::object base = core::import_attr("vyrex.log.commands.parser.base_parser", "BaseResultsParser");
    if (base.is_none()) core::raise(PyExc_ImportError, "BaseResultsParser is not available");
    nb::setattr(module, "BaseResultsParser", base);
    return base;
}

// The pool guard of every reader's load (see core/pool.hpp).
using core::load_in_pool;

// The records a reader builds under a collector pause live as long as the
// results: they are moved to the oldest generation at once (gc.freeze() then
// gc.unfreeze(), each a splice of the generation lists), instead of the first
// collection after the pause traversing every one of them to promote them
// there. Skipped while the program keeps frozen objects of its own, which
// unfreezing would release.
inline void settle_long_lived() {
    nb::object gc = core::import("gc");
    if (PyLong_AsSsize_t(nb::object(gc.attr("get_freeze_count")()).ptr()) != 0) return;
    gc.attr("freeze")();
    gc.attr("unfreeze")();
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
