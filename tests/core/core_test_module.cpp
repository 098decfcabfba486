// A test-only module exercising the core: a logging.Handler subclass with C++
// methods, coroutines and async generators on the async bridge; a way to
// make the system refuse a send, as its limits do for another user; and
// memory that runs out on demand.
#include "core/aio.hpp"
#include "core/module.hpp"
#include "core/pool.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

core::Kept module;
core::Kept RecordingHandler;

// Appends `text` to `log` (a Python list) when it goes out of scope, however
// the frame that holds it ends.
struct Cleanup {
    nb::object log;
    const char* text;
    ~Cleanup() {
        if (log.is_valid()) log.attr("append")(text);
    }
};

void define_recording_handler() {
    nb::object logging = core::py::import("logging");
    core::ClassBuilder b(module, "RecordingHandler", {logging.attr("Handler")}, "Keeps formatted records.");
    b.def("__init__", "self, level=0, *, tag='rec'", [](nb::handle self, nb::object level, nb::str tag) {
        core::super(RecordingHandler, self).attr("__init__")(level);
        self.attr("records") = core::py::new_list();
        self.attr("tag") = tag;
    });
    b.def("emit", "self, record", [](nb::handle self, nb::handle record) {
        nb::object text = self.attr("format")(record);
        self.attr("records").attr("append")(text);
    });
    b.def("format", "self, record", [](nb::handle self, nb::handle record) -> nb::object {
        // The base class formats; we prefix our tag.
        nb::object text = core::super(RecordingHandler, self).attr("format")(record);
        return core::py::text("{}: {}").format(self.attr("tag"), text);
    });
    b.property(
        "count", [](nb::handle self) { return nb::len(nb::object(self.attr("records"))); },
        [](nb::handle self, std::int64_t value) {
            if (value != 0) core::py::raise(PyExc_ValueError, "count can only be reset to 0");
            self.attr("records") = core::py::new_list();
        },
        "Number of records kept.");
    b.def_static("describe", "level", [](nb::object level) -> nb::object {
        return core::py::import_attr("logging", "getLevelName")(level);
    });
    b.def_classmethod("make", "cls, tag",
                      [](nb::handle cls, nb::object tag) -> nb::object { return cls(nb::arg("tag") = tag); });
    b.def("window", "self, start=0, size=None, *, strict=False",
          [](nb::handle, std::int64_t start, std::optional<std::int64_t> size, bool strict) {
              return nb::make_tuple(start, size ? nb::object(nb::int_(*size)) : nb::none(), strict);
          });
    RecordingHandler = b.finish();
}

// A class whose fast paths would stand in for its own `emit`, its inherited
// `handle` and read `payload` straight from the instance dict.
void define_guarded() {
    nb::object logging = core::py::import("logging");
    core::ClassBuilder b(module, "Guarded", {logging.attr("Handler")});
    b.attr("KIND", core::py::text("plain"));
    b.def("emit", "self, record", [](nb::handle, nb::handle) {});
    b.relies_on({"handle", "payload"});
    b.finish();
}

core::Async double_later(nb::object, std::int64_t value) {
    co_await core::py::import_attr("asyncio", "sleep")(0);
    co_return nb::int_(value * 2);
}

core::Async compute(nb::object self, std::int64_t n) {
    co_await core::py::import_attr("asyncio", "sleep")(0);
    auto summing = core::in_executor([n] {
        long long s = 0;
        for (long long i = 1; i <= n; ++i) s += i;
        return s;
    });
    long long total = co_await summing;
    // Through self, so a subclass or a patch of double_later is honoured.
    nb::object doubled = co_await self.attr("double_later")(total);
    co_return doubled;
}

void define_worker() {
    core::ClassBuilder b(module, "Worker");
    b.def_async("double_later", "self, value", double_later);
    b.def_async("compute", "self, n", compute, "Sum 1..n in an executor, then double it.");
    b.def_async("__aenter__", "self", [](nb::object self) -> core::Async {
        self.attr("entered") = true;
        co_return self;
    });
    b.def_async("__aexit__", "self, *exc", [](nb::object self, nb::args exc) -> core::Async {
        self.attr("exited") = exc;
        co_return nb::bool_(false);
    });
    b.finish();
}

core::Async guarded_sleep(nb::object delay, nb::object log) {
    Cleanup guard{log, "cleanup"};
    co_await core::py::import_attr("asyncio", "sleep")(delay);
    log.attr("append")("finished");
    co_return nb::none();
}

core::Async await_it(nb::object awaitable) {
    nb::object r = co_await awaitable;
    co_return r;
}

core::Async catch_it(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        co_return nb::make_tuple(e.type(), nb::str(e.value()));
    }
    co_return nb::none();
}

core::Async fail_cpp(std::string kind) {
    co_await core::py::import_attr("asyncio", "sleep")(0);
    if (kind == "key") core::py::raise(PyExc_KeyError, "missing");
    if (kind == "runtime") throw std::runtime_error("plain C++ failure");
    if (kind == "executor") {
        auto failing =
            core::in_executor([]() -> int { throw core::py::py_exception(PyExc_FileNotFoundError, "no such log"); });
        co_await failing;
    }
    if (kind == "executor_with_gil") {
        // A job that takes the GIL and fails with a Python error over a pending one.
        auto failing = core::in_executor([]() -> int {
            nb::gil_scoped_acquire gil;
            PyErr_SetString(PyExc_UnicodeDecodeError, "x");
            core::py::raise(PyExc_ValueError, "raised in the worker with the GIL");
        });
        co_await failing;
    }
    co_return nb::none();
}

core::AsyncGen countdown(std::int64_t n, nb::object log) {
    Cleanup guard{log, "cleanup"};
    for (std::int64_t i = n; i > 0; --i) {
        co_await core::py::import_attr("asyncio", "sleep")(0);
        co_yield nb::int_(i);
    }
}

core::Async sleep_loop(std::int64_t n) {
    nb::object sleep = core::py::import_attr("asyncio", "sleep");
    for (std::int64_t i = 0; i < n; ++i) co_await sleep(0);
    co_return nb::none();
}

core::AsyncGen yield_twice(nb::object log) {
    Cleanup guard{log, "cleanup"};
    co_yield nb::int_(1);
    log.attr("append")("resumed after first yield");
    co_yield nb::int_(2);
    log.attr("append")("resumed after second yield");
}

core::AsyncGen yield_then_await(nb::object log) {
    Cleanup guard{log, "cleanup"};
    co_yield nb::int_(1);
    log.attr("append")("resumed after yield");
    co_await core::py::import_attr("asyncio", "sleep")(0);
    log.attr("append")("after await");
    co_yield nb::int_(2);
}

core::AsyncGen await_then_yield(nb::object awaitable) {
    nb::object r = co_await awaitable;
    co_yield r;
}

// An async generator whose every step needs the event loop.
core::AsyncGen ticks(std::int64_t n, nb::object log) {
    Cleanup guard{log, "cleanup"};
    nb::object sleep = core::py::import_attr("asyncio", "sleep");
    for (std::int64_t i = 0; i < n; ++i) {
        co_await sleep(0);
        co_yield nb::int_(i);
    }
}

// A coroutine that returns its argument after the function is gone.
core::Async named_after_await(nb::object x) {
    co_await core::py::import_attr("asyncio", "sleep")(0);
    co_return x;
}

std::atomic<int> jobs_finished{0};

core::Async job_sleep(std::int64_t ms) {
    auto sleeping = core::in_executor([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        jobs_finished++;
        return ms;
    });
    std::int64_t r = co_await sleeping;
    co_return nb::int_(r);
}

// A body that swallows every Python error at a co_await, GeneratorExit included.
core::Async swallow(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error&) {
        co_return core::py::text("swallowed");
    }
    co_return core::py::text("done");
}

// Cleanup that fails: raises from the handler that closing the frame runs.
core::Async failing_cleanup(nb::object delay) {
    try {
        co_await core::py::import_attr("asyncio", "sleep")(delay);
    } catch (...) {
        core::py::raise(PyExc_OSError, "cleanup failed");
    }
    co_return nb::none();
}

// Temporaries with destructors in and around co_await expressions.
nb::object sleep_with(std::string s) {
    return core::py::import_attr("asyncio", "sleep")(0, core::py::text(s.c_str()));
}

struct StringJob {
    std::string s;
    size_t operator()() const { return s.size(); }
};

core::Async temporaries() {
    nb::object text = co_await sleep_with(std::string(100, 'y'));
    std::string captured(100, 'x');
    auto by_lambda = core::in_executor([captured] { return captured.size(); });
    size_t a = co_await by_lambda;
    auto by_functor = core::in_executor(StringJob{std::string(100, 'z')});
    size_t b = co_await by_functor;
    nb::object loop = core::running_loop();
    nb::object pid = co_await loop.attr("run_in_executor")(nb::none(), core::py::import_attr("os", "getpid"));
    co_return nb::make_tuple(nb::len(text), a, b, pid);
}

// Registers a body whose C++ parameters do not fit its signature; the
// registration itself must fail.
nb::object register_mismatch(const std::string& kind) {
    core::FunctionInfo info{"probe", nullptr, nullptr, "probe", "_vyrex_core_test"};
    auto object_body = [](nb::handle, nb::handle) { return nb::none(); };
    if (kind == "count") {
        info.signature = "self";
        return core::function(info, object_body);
    }
    if (kind == "no varargs") {
        info.signature = "a, *rest";
        return core::function(info, object_body);
    }
    if (kind == "varargs misplaced") {
        info.signature = "a, *rest, b";
        return core::function(info, [](nb::handle, nb::handle, nb::args) { return nb::none(); });
    }
    if (kind == "kwargs without **") {
        info.signature = "a";
        return core::function(info, [](nb::handle, nb::kwargs) { return nb::none(); });
    }
    if (kind == "default type") {
        info.signature = "a, n=None";
        return core::function(info, [](nb::handle, std::int64_t) { return nb::none(); });
    }
    if (kind == "async count") {
        info.signature = "a, b";
        return core::async_function(info, [](nb::object) -> core::Async { co_return nb::none(); });
    }
    return core::function(info, object_body);
}

// Walks `depth` levels down, each one guarded as a Python call would be.
std::int64_t nest(std::int64_t depth) {
    core::py::RecursionGuard guard(" while nesting");
    return depth <= 0 ? 0 : 1 + nest(depth - 1);
}

// From now on every sendmsg(2) of this process, in every thread and in every
// process it starts, fails with `errnum`, as the kernel fails it when a
// per-user limit is reached (descriptors in flight, for one). Cannot be
// undone: for a process of its own.
void fail_sendmsg(int errnum) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        core::py::raise_current();
    }
#else
    (void)errnum;
    core::py::raise(PyExc_NotImplementedError, "no system call filter here");
#endif
}

// Memory that runs out on demand, on the calling thread: from the call on,
// the allocations numbered [start, start + count) that this thread makes
// through the interpreter's allocators (every domain) fail, as once the
// process has reached its limit; every other allocation goes to the
// allocators in place before. Other threads are left alone: a failure inside
// the standard library's thread hand-offs is theirs to survive, not ours.
struct FailingDomain {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx kept;
};
FailingDomain failing_domains[] = {{PYMEM_DOMAIN_RAW, {}}, {PYMEM_DOMAIN_MEM, {}}, {PYMEM_DOMAIN_OBJ, {}}};
std::thread::id failing_thread;
long allocations_made = 0, fail_from = 0, fail_until = 0;
bool allocations_hooked = false;

bool allocation_fails() {
    if (std::this_thread::get_id() != failing_thread) return false;
    long n = allocations_made++;
    return n >= fail_from && n < fail_until;
}
void* failing_malloc(void* ctx, size_t size) {
    auto* d = static_cast<FailingDomain*>(ctx);
    return allocation_fails() ? nullptr : d->kept.malloc(d->kept.ctx, size);
}
void* failing_calloc(void* ctx, size_t n, size_t size) {
    auto* d = static_cast<FailingDomain*>(ctx);
    return allocation_fails() ? nullptr : d->kept.calloc(d->kept.ctx, n, size);
}
void* failing_realloc(void* ctx, void* p, size_t size) {
    auto* d = static_cast<FailingDomain*>(ctx);
    return allocation_fails() ? nullptr : d->kept.realloc(d->kept.ctx, p, size);
}
void failing_free(void* ctx, void* p) {
    auto* d = static_cast<FailingDomain*>(ctx);
    d->kept.free(d->kept.ctx, p);
}

// The number of allocations counted since fail_allocations(), which ends.
long restore_allocations() {
    if (allocations_hooked) {
        for (FailingDomain& d : failing_domains) PyMem_SetAllocator(d.domain, &d.kept);
        allocations_hooked = false;
    }
    return allocations_made;
}

void fail_allocations(long start, long count) {
    restore_allocations();
    failing_thread = std::this_thread::get_id();
    allocations_made = 0;
    fail_from = start;
    fail_until = start + count;
    for (FailingDomain& d : failing_domains) {
        PyMem_GetAllocator(d.domain, &d.kept);
        PyMemAllocatorEx hook{&d, failing_malloc, failing_calloc, failing_realloc, failing_free};
        PyMem_SetAllocator(d.domain, &hook);
    }
    allocations_hooked = true;
}

}  // namespace

VYREX_MODULE(_vyrex_core_test, m) {
    module = m;
    define_recording_handler();
    define_worker();
    define_guarded();
    core::def(m, "as_built", "cls", [](nb::handle cls) { return core::as_built(cls); });
    core::def_async(m, "guarded_sleep", "delay, log", guarded_sleep);
    core::def_async(m, "await_it", "awaitable", await_it);
    core::def_async(m, "catch_it", "awaitable", catch_it);
    core::def_async(m, "fail_cpp", "kind", fail_cpp);
    core::def_async(m, "sleep_loop", "n", sleep_loop);
    core::def_async_gen(m, "countdown", "n, log", countdown);
    core::def(m, "signature_probe", "a, b=1, *args, c='x', d, **kw",
              [](nb::object a, nb::object b, nb::args args, nb::object c, nb::object d, nb::kwargs kw) {
                  return nb::make_tuple(a, b, args, c, d, kw);
              });
    core::def(
        m, "typed_probe", "text, count, ratio, flag, items, maybe=None",
        [](std::string text, int count, double ratio, bool flag, nb::list items, std::optional<std::string> maybe) {
            return nb::make_tuple(text, count, ratio, flag, nb::len(items), maybe ? nb::cast(*maybe) : nb::none());
        });
    core::def(m, "register_mismatch", "kind", register_mismatch);
    core::def_async(m, "load_in_pool", "make_pool, load", [](nb::object make_pool, nb::object load) -> core::Async {
        nb::object document = co_await core::load_in_pool(make_pool(), load);
        co_return document;
    });
    core::def(m, "nest", "depth", nest);
    core::def_async_gen(m, "yield_twice", "log", yield_twice);
    core::def_async_gen(m, "yield_then_await", "log", yield_then_await);
    core::def_async_gen(m, "await_then_yield", "awaitable", await_then_yield);
    core::def_async_gen(m, "ticks", "n, log", ticks);
    core::def(m, "make_named", "", []() {
        return core::async_function({"named", "x", nullptr, "named", "_vyrex_core_test"}, named_after_await);
    });
    core::def_async(m, "job_sleep", "ms", job_sleep);
    core::def_async(m, "swallow", "awaitable", swallow);
    core::def_async(m, "failing_cleanup", "delay", failing_cleanup);
    core::def_async(m, "temporaries", "", temporaries);
    core::def(m, "jobs_finished", "", []() { return jobs_finished.load(); });
    core::def(m, "fail_allocations", "start, count", [](long start, long count) -> nb::object {
        fail_allocations(start, count);
        return nb::none();
    });
    core::def(m, "restore_allocations", "", []() { return restore_allocations(); });
    core::def(m, "fail_sendmsg", "errnum", [](int errnum) -> nb::object {
        fail_sendmsg(errnum);
        return nb::none();
    });
}
