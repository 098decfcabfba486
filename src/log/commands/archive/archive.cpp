// Archive: one job's results zip served as a directory, unpacked on demand,
// parsed by the reader its results file calls for, with a JSON result cache.
//
// The viewer serves requests concurrently, so first listings, section reads
// and catalog parses of one Archive can overlap; they would unpack, test and
// read the same files at once. One lock per Archive, held by the flag-file
// wrapper for the whole of `extract_archive` and `parse_archive`, serialises
// them. It is re-entrant per task, so a reader's parse may unpack the archive
// it is reading.
#include "log/commands/archive/archive.hpp"

#include "core/paths.hpp"

#include <cerrno>
#include <cstdint>

namespace vyrex::archive {
namespace {

// --- the per-Archive lock -----------------------------------------------------

// `_ArchiveLock`: a plain class whose instances hold the lock's state as
// attributes: `owner` (the task holding it, or None), `depth` (how often that
// task holds it) and `waiters` (the futures of the tasks waiting, in order).
// The tasks may run on event loops of different threads: a waiter is woken
// through its own loop. The state is read and written only between calls
// into Python code, so a thread that runs meanwhile finds it whole.
core::Kept ArchiveLock_cls;
core::Kept wake_waiter;  // completes a waiter's future on its own loop's thread

struct Names {
    nb::handle owner = core::py::intern("owner");
    nb::handle depth = core::py::intern("depth");
    nb::handle waiters = core::py::intern("waiters");
};
core::NameTable<Names> names;

int64_t depth_of(nb::handle lock) {
    return to_int64(core::py::getattr(lock, names().depth));
}

void set_depth(nb::handle lock, int64_t depth) {
    core::py::setattr(lock, names().depth, nb::int_(depth));
}

// Completes `waiter`, a future of some event loop, from this thread: directly
// when it belongs to the loop running here, else through its own loop, as
// asyncio's cross-thread helpers do. False when its loop is closed: no one
// can be woken there any more.
bool wake(nb::handle waiter) {
    nb::object loop = waiter.attr("get_loop")();
    nb::object running = core::py::global(module, "asyncio").attr("_get_running_loop")();
    if (loop.is(running)) {
        waiter.attr("set_result")(nb::none());
        return true;
    }
    try {
        loop.attr("call_soon_threadsafe")(wake_waiter.get(), waiter);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError) || !core::py::truthy(loop.attr("is_closed")())) throw;
        return false;
    }
    return true;
}

// Wakes the first waiter that still waits; the lock is free.
void wake_next(nb::handle lock) {
    nb::object waiters = core::py::getattr(lock, names().waiters);
    while (nb::len(waiters) > 0) {
        nb::object next = waiters.attr("pop")(0);
        if (core::py::truthy(next.attr("done")())) continue;
        if (wake(next)) return;
    }
}

void release(nb::handle lock) {
    int64_t depth = depth_of(lock) - 1;
    set_depth(lock, depth);
    if (depth > 0) return;
    core::py::setattr(lock, names().owner, nb::none());
    wake_next(lock);
}

core::Async acquire(nb::object lock) {
    nb::object task = core::py::global(module, "asyncio").attr("current_task")();
    while (depth_of(lock) > 0 && !core::py::getattr(lock, names().owner).is(task)) {
        nb::object waiter = core::running_loop().attr("create_future")();
        core::py::getattr(lock, names().waiters).attr("append")(waiter);
        try {
            co_await waiter;
        } catch (...) {
            // Cancelled while waiting. The wake-up this waiter was given, if
            // any, goes on to the next one while the lock is free.
            core::py::rethrow_after([&] {
                nb::object waiters = core::py::getattr(lock, names().waiters);
                if (core::py::truthy(waiters.attr("__contains__")(waiter))) waiters.attr("remove")(waiter);
                if (depth_of(lock) == 0) wake_next(lock);
            });
        }
    }
    core::py::setattr(lock, names().owner, task);
    set_depth(lock, depth_of(lock) + 1);
    co_return nb::none();
}

// --- file_flag --------------------------------------------------------------

// Creates the flag file, or renews the times of one already there.
void touch(const nb::object& path) {
    path.attr("touch")();
}

void remove_flag(const nb::object& path) {
    try {
        path.attr("unlink")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

core::Async flagged(nb::object self, nb::kwargs kwargs, nb::object flag_name, nb::object func) {
    nb::object lock = nb::getattr(self, "_lock", nb::none());
    bool held = false;
    if (PyObject_TypeCheck(lock.ptr(), (PyTypeObject*)ArchiveLock_cls.ptr())) {
        nb::object acquisition = core::make_coroutine(acquire(lock), "acquire", "_ArchiveLock.acquire");
        co_await acquisition;
        held = true;
    }

    // Released on every way out, the frame's closing included; a failure to
    // release takes the place of the method's, as in a `finally`.
    nb::object result;
    try {
        nb::object flag = core::py::global(module, "pathlib").attr("Path")(self.attr("dir")) / flag_name;
        touch(flag);
        try {
            nb::object call = func(self, **kwargs.attr("copy")());
            result = co_await call;
        } catch (...) {
            core::py::rethrow_after([&] { remove_flag(flag); });  // a failure here takes the place of the method's
        }
        remove_flag(flag);
    } catch (...) {
        core::py::rethrow_after([&] {
            if (held) release(lock);
        });
    }
    if (held) release(lock);
    co_return result;
}

nb::object file_flag(nb::object flag_name) {
    core::FunctionInfo info{"inner", "func", nullptr, "file_flag.<locals>.inner", "vyrex.log.commands.archive"};
    return core::function(info, [flag_name](nb::object func) -> nb::object {
        core::FunctionInfo wrapped{"wrapped", "self, **kwargs", nullptr, "file_flag.<locals>.wrapped",
                                   "vyrex.log.commands.archive"};
        return core::async_function(wrapped, [flag_name, func](nb::object self, nb::kwargs kwargs) {
            return flagged(std::move(self), std::move(kwargs), flag_name, func);
        });
    });
}

// --- zip handling -----------------------------------------------------------

nb::object open_zip(nb::handle self) {
    return core::py::global(module, "zipfile").attr("ZipFile")(nb::str(self.attr("file")));
}

nb::object file_name(nb::handle self) {
    return core::py::global(module, "os")
        .attr("path")
        .attr("basename")(core::py::global(module, "os").attr("fspath")(self.attr("file")));
}

// Unpacking starts only when what the members to unpack say they hold fits on
// the disk that receives them. zipfile stops every member at its declared
// size, so this bounds what a crafted archive can write (many members over the
// same compressed data, each declaring gigabytes), and an archive too large
// for the disk fails at once with the error its unpacking would have met,
// instead of filling the disk first. `only` names one member; None means all.
void check_room(nb::handle zip, nb::handle dir, nb::handle only) {
    std::uint64_t needed = 0;
    for (nb::handle info : zip.attr("infolist")()) {
        if (!only.is_none() && !info.attr("filename").equal(only)) continue;
        const std::uint64_t size = nb::cast<std::uint64_t>(info.attr("file_size"));
        needed = size > UINT64_MAX - needed ? UINT64_MAX : needed + size;
    }
    nb::object place = core::py::global(module, "pathlib").attr("Path")(dir);
    while (!core::py::truthy(place.attr("exists")()) && !place.equal(place.attr("parent")))
        place = place.attr("parent");
    const std::uint64_t room =
        nb::cast<std::uint64_t>(core::py::global(module, "shutil").attr("disk_usage")(place).attr("free"));
    if (needed > room) core::py::raise_os_error(ENOSPC, nb::cast<std::string>(nb::str(dir)));
}

core::Async extract_archive(nb::object self) {
    if (core::py::truthy(self.attr("_uncompressed"))) co_return nb::none();
    nb::object loop = core::py::global(module, "asyncio").attr("get_running_loop")();
    nb::object zip = open_zip(self);
    try {
        debug(core::py::text("extract all {}").format(file_name(self)));
        check_room(zip, self.attr("dir"), nb::none());
        nb::object extraction = loop.attr("run_in_executor")(nb::none(), zip.attr("extractall"), self.attr("dir"));
        co_await extraction;
        self.attr("_uncompressed") = true;
    } catch (...) {
        core::py::rethrow_after([&] { zip.attr("close")(); });
    }
    zip.attr("close")();
    co_return nb::none();
}

// --- parse_archive ----------------------------------------------------------

// Builds the reader of `key` and awaits its parse; true when it succeeded. A
// reader that fails is logged and the caller goes on with the next one;
// cancellation and interrupts are not reader failures and go on.
core::Async try_reader(nb::object self, nb::object key, nb::dict kwargs) {
    nb::object reader_class = core::py::global(module, "FILE2PARSER")[key];
    self.attr("_result_parser") = reader_class;
    try {
        nb::object reader = reader_class(self, **kwargs.attr("copy")());
        nb::object parse = reader.attr("parse")();
        nb::object parsed = co_await parse;
        self.attr("results") = parsed;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::py::global(module, "logger")
            .attr("debug")(core::py::text("Exception encountered when parsing file: {}").format(key),
                           nb::arg("exc_info") = e.value());
        co_return nb::bool_(false);
    }
    co_return nb::bool_(true);
}

nb::object reader_attempt(nb::handle self, nb::handle key, const nb::dict& kwargs) {
    return core::make_coroutine(try_reader(nb::borrow(self), nb::borrow(key), kwargs), "try_reader", "try_reader");
}

[[noreturn]] void raise_not_parsed(nb::handle self) {
    core::py::raise(
        PyExc_Exception,
        nb::cast<std::string>(core::py::text("Result {} could not be parsed").format(nb::str(self.attr("file")))));
}

nb::list keys(nb::handle mapping) {
    PyObject* list = PySequence_List(mapping.ptr());
    if (!list) core::py::raise_current();
    return nb::steal<nb::list>(list);
}

bool contains(nb::handle sequence, nb::handle item) {
    int r = PySequence_Contains(sequence.ptr(), item.ptr());
    if (r < 0) core::py::raise_current();
    return r == 1;
}

// The number of entries of `dir` whose names do not begin with ".".
size_t visible_entries(nb::handle dir) {
    size_t count = 0;
    for (nb::handle name : core::py::global(module, "os").attr("listdir")(dir))
        if (!nb::cast<std::string>(name).starts_with(".")) ++count;
    return count;
}

core::Async parse_archive(nb::object self, nb::object result_store, nb::kwargs kwargs) {
    nb::object dir = self.attr("dir");
    nb::object cache = dir / core::py::global(module, "CACHED_RESULT_FILE");
    nb::object health = dir / core::py::global(module, "VYREX_HEALTH_FILE");

    nb::object read_health = self.attr("_read_parsed_result")(health);
    nb::object health_value = co_await read_health;
    self.attr("health") = health_value;

    if (core::py::truthy(cache.attr("exists")())) {
        nb::object base = core::py::global(module, "BaseResultsParser");
        self.attr("_result_parser") = base;
        nb::object reader = base(self);
        self.attr("results") = reader;
        nb::object read_cache = self.attr("_read_parsed_result")(cache);
        nb::object cached = co_await read_cache;
        reader.attr("results") = cached;
        if (core::py::truthy(reader.attr("results"))) {
            reader.attr("parse")();
            co_return nb::none();
        }
    }

    nb::object zip = open_zip(self);
    bool parsed = false;
    try {
        nb::list names = nb::borrow<nb::list>(zip.attr("namelist")());
        if (core::py::truthy(dir.attr("exists")()) && visible_entries(dir) >= nb::len(names)) {
            for (nb::handle key : keys(core::py::global(module, "FILE2PARSER"))) {
                if (!core::py::truthy((dir / key).attr("exists")())) continue;
                nb::object attempt = reader_attempt(self, key, kwargs);
                nb::object ok = co_await attempt;
                if ((parsed = core::py::truthy(ok))) break;
            }
        } else {
            debug(core::py::text("unzip to cached_directory: {}").format(dir));
            nb::object loop = core::py::global(module, "asyncio").attr("get_running_loop")();
            for (nb::handle key : keys(core::py::global(module, "FILE2PARSER"))) {
                if (!contains(names, key)) continue;
                if (!core::py::truthy((dir / key).attr("exists")())) {
                    check_room(zip, dir, key);
                    nb::object extract = core::py::global(module, "partial")(zip.attr("extract"), key, dir);
                    nb::object extraction = loop.attr("run_in_executor")(nb::none(), extract);
                    co_await extraction;
                }
                nb::object attempt = reader_attempt(self, key, kwargs);
                nb::object ok = co_await attempt;
                if ((parsed = core::py::truthy(ok))) break;
            }
        }
    } catch (...) {
        core::py::rethrow_after([&] { zip.attr("close")(); });
    }
    zip.attr("close")();
    if (!parsed) raise_not_parsed(self);

    if (core::py::truthy(result_store) && core::py::truthy(self.attr("results"))) {
        nb::object write = self.attr("_write_parsed_result")(cache, self.attr("results").attr("results"));
        co_await write;
    }
    co_return nb::none();
}

// --- the JSON files -----------------------------------------------------------

core::Async read_parsed_result(nb::object, nb::object path) {
    nb::object os = core::py::global(module, "os");
    if (!core::py::truthy(os.attr("path").attr("exists")(path))) co_return nb::none();
    debug(core::py::text("Load cached json results from: {}").format(path));
    try {
        nb::object file = core::py::import_attr("builtins", "open")(path);
        nb::object value;
        try {
            value = core::py::global(module, "json").attr("load")(file);
        } catch (...) {
            core::py::rethrow_after([&] { file.attr("close")(); });
        }
        file.attr("close")();
        co_return value;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        debug(core::py::text("Exception encountered when read json cache file: {}").format(e.value()));
    }
    co_return nb::none();
}

// The cache is written beside its final name and renamed over it, so that a
// failed write never leaves a truncated cache behind.
core::Async write_parsed_result(nb::object, nb::object cached_result_file, nb::object parsed_result) {
    nb::object os = core::py::global(module, "os");
    nb::object target = os.attr("fspath")(cached_result_file);
    nb::object directory = os.attr("path").attr("dirname")(target);
    nb::object name = os.attr("path").attr("basename")(target);
    nb::object temporary =
        os.attr("path").attr("join")(directory, core::py::text(".{}.{}.tmp").format(name, os.attr("getpid")()));
    try {
        nb::object file = core::py::import_attr("builtins", "open")(temporary, "w");
        try {
            core::py::global(module, "json")
                .attr("dump")(parsed_result, file, nb::arg("default") = core::py::import_attr("builtins", "str"));
        } catch (...) {
            core::py::rethrow_after([&] { file.attr("close")(); });
        }
        file.attr("close")();
        os.attr("replace")(temporary, target);
    } catch (nb::python_error&) {
        PyObject* pending = core::py::fetch_exception();
        try {
            os.attr("unlink")(temporary);
        } catch (nb::python_error&) {}
        if (pending) core::py::restore_exception(pending);
        throw;
    }
    co_return nb::none();
}

// --- the class ----------------------------------------------------------------

void init(nb::handle self, nb::object archive, nb::object unzip_dir) {
    self.attr("file") = archive;
    self.attr("results") = nb::none();
    self.attr("_result_parser") = nb::none();
    self.attr("health") = core::py::new_dict();
    self.attr("_uncompressed") = false;
    nb::object Path = core::py::global(module, "pathlib").attr("Path");
    if (core::py::truthy(unzip_dir)) {
        self.attr("_tmpdir") = nb::none();
        nb::object dir = Path(unzip_dir) / Path(archive).attr("stem");
        dir.attr("mkdir")(nb::arg("exist_ok") = true);
        self.attr("dir") = dir;
    } else {
        // Removed by __aexit__, or else when the archive is released or the
        // interpreter exits: that is how the viewer lets it go, so it is done
        // quietly (a TemporaryDirectory warns that it was cleaned up implicitly).
        nb::object path = core::py::global(module, "tempfile")
                              .attr("mkdtemp")(nb::arg("prefix") = core::py::global(module, "TEMP_DIR_PREFIX"));
        self.attr("_tmpdir") = core::py::import_attr("weakref", "finalize")(
            self, core::py::import_attr("shutil", "rmtree"), path, nb::arg("ignore_errors") = true);
        self.attr("dir") = Path(path);
    }
    self.attr("_lock") = ArchiveLock_cls.get()();
}

// The reading operations: unpack first, then the directory handler's own,
// which refuses paths that lead out of the unpacked directory.
template <const char* Name, class... Rest>
core::Async read_unpacked(nb::object self, nb::object first, Rest... rest) {
    if (!core::py::truthy(self.attr("_uncompressed"))) {
        nb::object extraction = self.attr("extract_archive")();
        co_await extraction;
    }
    nb::object read = core::py::global(module, "FileHandler").attr(Name)(self, first, rest...);
    nb::object answer = co_await read;
    co_return answer;
}

constexpr char kListdir[] = "listdir";
constexpr char kReadFile[] = "read_file";
constexpr char kReadBytes[] = "read_bytes";
constexpr char kReadLines[] = "read_lines";

core::Async aenter(nb::object self) {
    nb::object extraction = self.attr("extract_archive")();
    co_await extraction;
    nb::object parse = self.attr("parse_archive")();
    co_await parse;
    co_return nb::borrow(self);
}

core::Async aexit(nb::object self, nb::object, nb::object, nb::object) {
    nb::object tmpdir = self.attr("_tmpdir");
    if (!tmpdir.is_none()) {
        // Removed here, where a failure reaches the caller; the finalizer is then done.
        nb::object removal = tmpdir.attr("detach")();
        if (!removal.is_none()) core::py::import_attr("shutil", "rmtree")(removal[2][0]);
        self.attr("dir") = nb::none();
        self.attr("results") = nb::none();
    }
    co_return nb::none();
}

template <class F>
nb::object flagged_method(const char* flag_constant, const char* name, const char* signature, F impl) {
    core::FunctionInfo info{name, signature, nullptr, std::string("Archive.") + name, "vyrex.log.commands.archive"};
    nb::object method = core::async_function(info, impl);
    return core::py::global(module, "file_flag")(core::py::global(module, flag_constant))(method);
}

}  // namespace

void define_file_flag() {
    names.make();
    core::ClassBuilder b(module, "_ArchiveLock", {},
                         "The lock of one Archive: its unpacking and parsing run one at a time.");
    b.def("__init__", "self", [](nb::handle self) {
        core::py::setattr(self, names().owner, nb::none());
        core::py::setattr(self, names().depth, nb::int_(0));
        core::py::setattr(self, names().waiters, core::py::new_list());
    });
    ArchiveLock_cls = b.finish();
    wake_waiter = core::function({"_wake_waiter", "future", nullptr, "_wake_waiter", "vyrex.log.commands.archive"},
                                 [](nb::handle future) {
                                     if (!core::py::truthy(future.attr("done")()))
                                         future.attr("set_result")(nb::none());
                                 });
    core::def(module, "file_flag", "flag_name", file_flag,
              "A decorator: the wrapped method runs with the flag file `flag_name` in `self.dir`.");
}

void define_archive() {
    core::ClassBuilder b(module, "Archive", {core::py::global(module, "FileHandler")},
                         "One job's results zip, unpacked on demand and parsed by its results reader.");
    b.def("__init__", "self, archive, unzip_dir=None", init);
    b.attr("parse_archive",
           flagged_method("PARSING_FLAG", "parse_archive", "self, result_store=False, **kwargs", parse_archive));
    b.attr("extract_archive", flagged_method("ARCHIVE_FILE", "extract_archive", "self", extract_archive));
    using O = nb::object;
    b.def_async("listdir", "self, folder=None, _depth=0, _parent_id=0", read_unpacked<kListdir, O, O>);
    b.def_async("read_file", "self, filename, read_lines=False", read_unpacked<kReadFile, O>);
    b.def_async("read_bytes", "self, logfile, log_start=0, log_size=-1, offset=0, limit=0, errors='strict'",
                read_unpacked<kReadBytes, O, O, O, O, O>);
    b.def_async("read_lines", "self, logfile, offset=None, limit=None, log_start=0, log_size=-1, errors='strict'",
                read_unpacked<kReadLines, O, O, O, O, O>);
    b.def_async("_read_parsed_result", "self, cached_result_file", read_parsed_result);
    b.def_async("_write_parsed_result", "self, cached_result_file, parsed_result", write_parsed_result);
    b.def_async("__aenter__", "self", aenter);
    b.def_async("__aexit__", "self, exc_type, exc_value, traceback", aexit);
    b.finish();
}

}  // namespace vyrex::archive
