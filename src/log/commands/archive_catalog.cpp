// vyrex.log.commands.archive_catalog: the result archives the local viewer can
// show, found on this machine and catalogued under result ids.
//
// The catalog gives every archive path one `Archive` and one id for the life
// of the catalog, lists archives newest first page by page, and parses an
// archive on demand. Two parses of one archive must never overlap (both
// unpack into the same directory and both own the same flag file), so every
// parse the catalog starts runs under that archive's own event-loop lock.
// A page never holds two locks at once, so waits cannot form a circle.
#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

namespace vyrex::archive_catalog {
namespace {

constexpr const char* kModule = "vyrex.log.commands.archive_catalog";

core::Kept module;

// --- discovery ----------------------------------------------------------------

struct Found {
    double mtime;
    nb::object path;
};

// Appends every match of `pattern` below `root`, in the order the search yields them.
void search(const nb::object& root, const nb::str& pattern, nb::list& files) {
    for (nb::handle path : root.attr("glob")(pattern)) files.append(path);
}

// The modification time of `path`, or nothing when the path went away after
// discovery found it: an archive deleted in between is simply not listed.
std::optional<double> mtime_of(nb::handle path) {
    try {
        return nb::cast<double>(path.attr("stat")().attr("st_mtime"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return std::nullopt;
    }
}

nb::object find_all_archives(bool liveview, bool reverse) {
    nb::str folder_name(liveview ? "runinfo" : "archive");
    nb::str conf_folder_name(liveview ? "runinfo.directory" : "runinfo.archive");
    nb::str file_pattern(liveview ? "**/reporter.sock" : "**/*.zip");

    nb::object user = core::py::global(module, "getpass").attr("getuser")();
    nb::object shared_root = core::py::global(module, "VENV_PATH") / core::py::text("users") / user / folder_name;
    nb::object user_root = core::py::global(module, "USER_ARCHIVES_DIRECTORY") / folder_name;

    nb::list files = core::py::new_list();
    if (core::py::truthy(shared_root.attr("exists")())) search(shared_root, file_pattern, files);
    if (core::py::truthy(user_root.attr("exists")())) search(user_root, file_pattern, files);
    nb::object section = core::py::global(module, "cfg").attr("get")("runzel", core::py::new_dict());
    nb::object configured = section.attr("get")(conf_folder_name);
    if (core::py::truthy(configured))
        search(core::py::global(module, "pathlib").attr("Path")(configured), file_pattern, files);

    if (nb::len(files) == 0) {
        nb::object message = core::py::text("No {} file was found under the following directories:\n{}\n{}")
                                 .format(folder_name, core::py::str(shared_root), core::py::str(user_root));
        // The configured folder too, or where it is configured: a key written
        // at the top level of the configuration is not read.
        message = message + (core::py::truthy(configured)
                                 ? core::py::text("\n{} (runzel: {})").format(configured, conf_folder_name)
                                 : core::py::text("\nnor in a folder configured as {} under runzel: (none is)")
                                       .format(conf_folder_name));
        core::py::global(module, "logger").attr("info")(message);
        return core::py::new_list();
    }

    std::vector<Found> found;
    found.reserve(nb::len(files));
    for (nb::handle path : files) {
        nb::object shown = liveview ? nb::object(path.attr("parent")) : nb::borrow(path);
        if (auto mtime = mtime_of(shown)) found.push_back({*mtime, shown});
    }
    // Stable in both directions: equal times keep the order of discovery.
    std::stable_sort(found.begin(), found.end(), [reverse](const Found& x, const Found& y) {
        return reverse ? x.mtime > y.mtime : x.mtime < y.mtime;
    });
    nb::list result = core::py::new_list();
    for (const Found& f : found) result.append(f.path);
    return result;
}

// --- the catalog ----------------------------------------------------------------

nb::str result_id(nb::handle number) {
    long long n = nb::cast<long long>(number);
    char text[32];
    std::snprintf(text, sizeof text, "LOG%07lld", n);
    return core::py::text(text);
}

void init(nb::handle self) {
    self.attr("archive_index") = core::py::new_dict();
    self.attr("rev_archive_lookup") = core::py::new_dict();
    self.attr("cur_index") = nb::int_(1);
    self.attr("_parse_locks") = core::py::new_dict();
    self.attr("index_archives")();
}

void index_archives(nb::handle self) {
    nb::object archives = core::py::global(module, "find_all_archives")(nb::arg("reverse") = false);
    nb::object add = self.attr("add_archive");
    for (nb::handle path : archives) add(path);
}

nb::object add_archive(nb::handle self, nb::handle archive) {
    nb::object lookup = self.attr("rev_archive_lookup");
    if (core::py::contains(lookup, archive)) return lookup[archive];

    nb::object cur_index = self.attr("cur_index");
    nb::str id = result_id(cur_index);
    nb::object made = core::py::global(module, "Archive")(archive);
    self.attr("archive_index")[id] = made;
    lookup[archive] = id;
    self.attr("_parse_locks")[id] = core::py::global(module, "asyncio").attr("Lock")();
    self.attr("cur_index") = cur_index + nb::int_(1);
    return id;
}

core::Async archive_exists(nb::object self, nb::object archive_uuid) {
    co_return nb::bool_(core::py::contains(self.attr("archive_index"), archive_uuid));
}

core::Async get_archive(nb::object self, nb::object archive_uuid) {
    co_return self.attr("archive_index")[archive_uuid];
}

// The parse lock of `id`; an archive put into the index by hand gets one on first use.
nb::object parse_lock(nb::handle self, nb::handle id) {
    return self.attr("_parse_locks").attr("setdefault")(id, core::py::global(module, "asyncio").attr("Lock")());
}

// Awaits `archive.parse_archive()` holding `lock`, released however the parse ends.
core::Async locked_parse(nb::object lock, nb::object archive) {
    co_await lock.attr("acquire")();
    try {
        co_await archive.attr("parse_archive")();
    } catch (...) {
        core::py::rethrow_after([&] { lock.attr("release")(); });
    }
    lock.attr("release")();
    co_return nb::none();
}

nb::object parse_step(nb::handle lock, nb::handle archive) {
    return core::make_coroutine(locked_parse(nb::borrow(lock), nb::borrow(archive)), "locked_parse",
                                "ArchiveCatalog.locked_parse");
}

core::Async get_results(nb::object self, nb::object id) {
    nb::object archive = co_await self.attr("get_archive")(id);
    co_await parse_step(parse_lock(self, id), archive);
    co_return archive.attr("results");
}

// The errored entry of an archive that has no results to show.
nb::dict errored_entry(nb::handle id, nb::handle archive) {
    nb::dict entry = core::py::new_dict();
    entry["result_id"] = id;
    entry["archive_location"] = core::py::str(archive.attr("file"));
    entry["status"] = core::py::text("errored");
    return entry;
}

// The overview of a parsed archive; an overview that cannot be built (a
// broken cached result, results without `meta`) marks only this archive as
// errored, the rest of the page is still served.
nb::object entry_of(nb::handle id, nb::handle archive) {
    nb::object results = archive.attr("results");
    if (!core::py::truthy(results)) return errored_entry(id, archive);
    try {
        nb::object entry = results.attr("get_overview")();
        entry["result_id"] = id;
        entry["status"] = core::py::text("completed");
        return entry;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::py::global(module, "logger")
            .attr("debug")(core::py::text("Overview of {} could not be built").format(id),
                           nb::arg("exc_info") = e.value());
        return errored_entry(id, archive);
    }
}

core::Async get_archives(nb::object self, nb::object filters, nb::object offset, nb::object limit) {
    (void)filters;  // accepted for callers that pass it; the list is never filtered
    nb::object index = self.attr("archive_index");
    nb::object newest_first = nb::steal(PySequence_List(index.attr("items")().ptr()));
    if (!newest_first.is_valid()) core::py::raise_current();
    if (PyList_Reverse(newest_first.ptr()) < 0) core::py::raise_current();
    nb::int_ count(nb::len(newest_first));

    // The interpreter's own slicing rules: non-integers and negative bounds
    // fail here, before any parse starts; huge bounds just end at the catalog.
    nb::object stop = offset + limit;
    int past_end = PyObject_RichCompareBool(stop.ptr(), count.ptr(), Py_GT);
    if (past_end < 0) core::py::raise_current();
    if (past_end) stop = count;
    nb::list page(core::py::import_attr("itertools", "islice")(newest_first, offset, stop));

    nb::list steps = core::py::new_list();
    for (nb::handle pair : page) steps.append(parse_step(parse_lock(self, pair[0]), pair[1]));
    // A failed parse is not an error of the page: its archive lists as errored
    // (or as its last successful parse), so the outcomes are dropped.
    co_await core::py::global(module, "asyncio").attr("gather")(*steps, nb::arg("return_exceptions") = true);

    nb::list results = core::py::new_list();
    for (nb::handle pair : page) results.append(entry_of(pair[0], pair[1]));
    nb::dict answer = core::py::new_dict();
    answer["count"] = count;
    answer["results"] = results;
    co_return answer;
}

void define_catalog() {
    core::ClassBuilder b(module, "ArchiveCatalog", {},
                         "The result archives of this machine under result ids, listed newest first.");
    b.def("__init__", "self", init);
    b.def("index_archives", "self", index_archives);
    b.def_async("archive_exists", "self, archive_uuid", archive_exists);
    b.def("add_archive", "self, archive", add_archive);
    b.def_async("get_results", "self, archive_uuid", get_results);
    b.def_async("get_archive", "self, archive_uuid", get_archive);
    b.def_async("get_archives", "self, filters=None, offset=0, limit=10", get_archives);
    b.finish();
}

void import_into_module(nb::module_& m) {
    core::import_modules(m, {"asyncio", "getpass", "logging", "pathlib"});
    core::import_from(m, "vyrex.log.commands.archive", {"Archive"});
    m.attr("cfg") = core::py::import_attr("vyrex.configuration", "configuration");
    core::import_from(m, "vyrex.log.commands.settings", {"VENV_PATH", "USER_ARCHIVES_DIRECTORY"});
    m.attr("logger") = core::py::logger(kModule);
}

}  // namespace
}  // namespace vyrex::archive_catalog

VYREX_MODULE(archive_catalog, m) {
    using namespace vyrex::archive_catalog;
    module = m;
    core::set_doc(m,
                  "The result archives the log viewer can show: find_all_archives (discovery on this machine, "
                  "newest first) and ArchiveCatalog (result ids, list pages, parses under a per-archive "
                  "lock).");
    import_into_module(m);
    core::def(m, "find_all_archives", "liveview=False, reverse=True", find_all_archives,
              "The result archives (or, for the live view, the run-info directories) of this machine, newest "
              "first unless `reverse` is false.");
    define_catalog();
}
