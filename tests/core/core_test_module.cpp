// A test-only module exercising the core: a logging.Handler subclass with C++
// methods, coroutines and async generators on the async bridge.
#include "core/aio.hpp"
#include "core/pyclass.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

nb::handle module;
nb::object RecordingHandler;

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
    nb::object logging = core::import("logging");
    core::ClassBuilder b(module, "RecordingHandler", {logging.attr("Handler")}, "Keeps formatted records.");
    b.def("__init__", "self, level=0, *, tag='rec'", [](core::Args& a) -> nb::object {
        core::super(RecordingHandler, a[0]).attr("__init__")(a[1]);
        a[0].attr("records") = nb::list();
        a[0].attr("tag") = a["tag"];
        return nb::none();
    });
    b.def("emit", "self, record", [](core::Args& a) -> nb::object {
        nb::object text = a[0].attr("format")(a[1]);
        a[0].attr("records").attr("append")(text);
        return nb::none();
    });
    b.def("format", "self, record", [](core::Args& a) -> nb::object {
        // The base class formats; we prefix our tag.
        nb::object text = core::super(RecordingHandler, a[0]).attr("format")(a[1]);
        return nb::str("{}: {}").format(a[0].attr("tag"), text);
    });
    b.property(
        "count", [](core::Args& a) -> nb::object { return nb::int_(nb::len(nb::object(a[0].attr("records")))); },
        [](core::Args& a) -> nb::object {
            if (nb::cast<int>(a[1]) != 0) core::raise(PyExc_ValueError, "count can only be reset to 0");
            a[0].attr("records") = nb::list();
            return nb::none();
        },
        "Number of records kept.");
    b.def_static("describe", "level", [](core::Args& a) -> nb::object {
        return core::import_attr("logging", "getLevelName")(a[0]);
    });
    b.def_classmethod("make", "cls, tag", [](core::Args& a) -> nb::object {
        return a[0](nb::arg("tag") = a[1]);
    });
    RecordingHandler = b.finish();
}

core::Async double_later(core::Args a) {
    co_await core::import_attr("asyncio", "sleep")(0);
    co_return nb::int_(nb::cast<long long>(a[1]) * 2);
}

core::Async compute(core::Args a) {
    co_await core::import_attr("asyncio", "sleep")(0);
    long long n = nb::cast<long long>(a[1]);
    auto summing = core::in_executor([n] {
        long long s = 0;
        for (long long i = 1; i <= n; ++i) s += i;
        return s;
    });
    long long total = co_await summing;
    // Through self, so a subclass or a patch of double_later is honoured.
    nb::object doubled = co_await a[0].attr("double_later")(total);
    co_return doubled;
}

void define_worker() {
    core::ClassBuilder b(module, "Worker");
    b.def_async("double_later", "self, value", double_later);
    b.def_async("compute", "self, n", compute, "Sum 1..n in an executor, then double it.");
    b.def_async("__aenter__", "self", [](core::Args a) -> core::Async {
        a[0].attr("entered") = true;
        co_return a[0];
    });
    b.def_async("__aexit__", "self, *exc", [](core::Args a) -> core::Async {
        a[0].attr("exited") = a.varargs();
        co_return nb::bool_(false);
    });
    b.finish();
}

core::Async guarded_sleep(core::Args a) {
    Cleanup guard{nb::borrow(a[1]), "cleanup"};
    co_await core::import_attr("asyncio", "sleep")(a[0]);
    a[1].attr("append")("finished");
    co_return nb::none();
}

core::Async await_it(core::Args a) {
    nb::object r = co_await a[0];
    co_return r;
}

core::Async catch_it(core::Args a) {
    try {
        co_await a[0];
    } catch (nb::python_error& e) {
        co_return nb::make_tuple(e.type(), nb::str(e.value()));
    }
    co_return nb::none();
}

core::Async fail_cpp(core::Args a) {
    co_await core::import_attr("asyncio", "sleep")(0);
    std::string kind = nb::cast<std::string>(a[0]);
    if (kind == "key") core::raise(PyExc_KeyError, "missing");
    if (kind == "runtime") throw std::runtime_error("plain C++ failure");
    if (kind == "executor") {
        auto failing = core::in_executor([]() -> int {
            throw core::py_exception(PyExc_FileNotFoundError, "no such log");
        });
        co_await failing;
    }
    co_return nb::none();
}

core::AsyncGen countdown(core::Args a) {
    Cleanup guard{nb::borrow(a[1]), "cleanup"};
    for (long long i = nb::cast<long long>(a[0]); i > 0; --i) {
        co_await core::import_attr("asyncio", "sleep")(0);
        co_yield nb::int_(i);
    }
}

core::Async sleep_loop(core::Args a) {
    nb::object sleep = core::import_attr("asyncio", "sleep");
    long long n = nb::cast<long long>(a[0]);
    for (long long i = 0; i < n; ++i) co_await sleep(0);
    co_return nb::none();
}

core::AsyncGen yield_twice(core::Args a) {
    Cleanup guard{nb::borrow(a[0]), "cleanup"};
    co_yield nb::int_(1);
    a[0].attr("append")("resumed after first yield");
    co_yield nb::int_(2);
    a[0].attr("append")("resumed after second yield");
}

core::AsyncGen yield_then_await(core::Args a) {
    Cleanup guard{nb::borrow(a[0]), "cleanup"};
    co_yield nb::int_(1);
    a[0].attr("append")("resumed after yield");
    co_await core::import_attr("asyncio", "sleep")(0);
    a[0].attr("append")("after await");
    co_yield nb::int_(2);
}

core::AsyncGen await_then_yield(core::Args a) {
    nb::object r = co_await a[0];
    co_yield r;
}

// A coroutine that reads its argument by name after the function is gone.
core::Async named_after_await(core::Args a) {
    co_await core::import_attr("asyncio", "sleep")(0);
    co_return nb::borrow(a["x"]);
}

std::atomic<int> jobs_finished{0};

core::Async job_sleep(core::Args a) {
    int ms = nb::cast<int>(a[0]);
    auto job = core::in_executor([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        jobs_finished++;
        return ms;
    });
    int r = co_await job;
    co_return nb::int_(r);
}

// A body that swallows every Python error at a co_await, GeneratorExit included.
core::Async swallow(core::Args a) {
    try {
        co_await a[0];
    } catch (nb::python_error&) {
        co_return nb::str("swallowed");
    }
    co_return nb::str("done");
}

// Cleanup that fails: raises from the catch block that closing runs.
core::Async failing_cleanup(core::Args a) {
    try {
        co_await core::import_attr("asyncio", "sleep")(a[0]);
    } catch (...) {
        core::raise(PyExc_OSError, "cleanup failed");
    }
    co_return nb::none();
}

// Temporaries with destructors in and around co_await expressions.
nb::object sleep_with(std::string s) { return core::import_attr("asyncio", "sleep")(0, nb::str(s.c_str())); }

struct StringJob {
    std::string s;
    size_t operator()() const { return s.size(); }
};

core::Async temporaries(core::Args) {
    nb::object text = co_await sleep_with(std::string(100, 'y'));
    std::string captured(100, 'x');
    auto by_lambda = core::in_executor([captured] { return captured.size(); });
    size_t a = co_await by_lambda;
    auto by_functor = core::in_executor(StringJob{std::string(100, 'z')});
    size_t b = co_await by_functor;
    nb::object loop = core::running_loop();
    nb::object pid = co_await loop.attr("run_in_executor")(nb::none(), core::import_attr("os", "getpid"));
    co_return nb::make_tuple(nb::len(text), a, b, pid);
}

// An async generator whose every step needs the event loop.
core::AsyncGen ticks(core::Args a) {
    Cleanup guard{nb::borrow(a[1]), "cleanup"};
    nb::object sleep = core::import_attr("asyncio", "sleep");
    for (long long i = 0; i < nb::cast<long long>(a[0]); ++i) {
        co_await sleep(0);
        co_yield nb::int_(i);
    }
}

}  // namespace

NB_MODULE(_vyrex_core_test, m) {
    module = m;
    define_recording_handler();
    define_worker();
    core::def_async(m, "guarded_sleep", "delay, log", guarded_sleep);
    core::def_async(m, "await_it", "awaitable", await_it);
    core::def_async(m, "catch_it", "awaitable", catch_it);
    core::def_async(m, "fail_cpp", "kind", fail_cpp);
    core::def_async(m, "sleep_loop", "n", sleep_loop);
    nb::setattr(m, "countdown",
                core::async_gen_function({"countdown", "n, log", nullptr, "countdown", "_vyrex_core_test"},
                                         countdown));
    auto gen = [&](const char* name, const char* sig, core::AsyncGenImpl impl) {
        nb::setattr(m, name, core::async_gen_function({name, sig, nullptr, name, "_vyrex_core_test"}, std::move(impl)));
    };
    gen("yield_twice", "log", yield_twice);
    gen("yield_then_await", "log", yield_then_await);
    gen("await_then_yield", "awaitable", await_then_yield);
    gen("ticks", "n, log", ticks);
    core::def(m, "make_named", "", [](core::Args&) -> nb::object {
        return core::async_function({"named", "x", nullptr, "named", "_vyrex_core_test"}, named_after_await);
    });
    core::def_async(m, "job_sleep", "ms", job_sleep);
    core::def_async(m, "swallow", "awaitable", swallow);
    core::def_async(m, "failing_cleanup", "delay", failing_cleanup);
    core::def_async(m, "temporaries", "", temporaries);
    core::def(m, "jobs_finished", "", [](core::Args&) -> nb::object { return nb::int_(jobs_finished.load()); });
    core::def(m, "signature_probe", "a, b=1, *args, c='x', d, **kw", [](core::Args& a) -> nb::object {
        return nb::make_tuple(a[0], a[1], a.varargs(), a[2], a[3], a.varkw());
    });
}
