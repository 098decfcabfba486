// The async bridge: C++20 coroutines that are Python coroutines and async
// generators.
//
// A function returning `core::Async` is a coroutine body; `core::async_function`
// (or ClassBuilder::def_async) wraps it so that calling it from Python gives a
// coroutine object: awaitable, with send/throw/close, registered as
// collections.abc.Coroutine, so `await`, asyncio.run, create_task,
// ensure_future and gather accept it.
//
// Inside the body, `co_await obj` takes any Python awaitable. The bridge
// delegates to it exactly like `await` in an `async def`: values it yields go
// out to the event loop, values sent in go to it, exceptions thrown in
// (cancellation included) go to it first. When it fails, the Python exception
// surfaces at the `co_await` as nb::python_error, unwinding C++ frames; if the
// body lets it escape, the coroutine raises the same exception with its
// traceback. A C++ exception escaping the body becomes the matching Python
// exception (see core::py::set_error_from_current_exception). A StopIteration
// escaping a coroutine body, or a StopAsyncIteration escaping an async
// generator body, becomes RuntimeError, as in `async def`.
//
// A function returning `core::AsyncGen` is an async generator body: `co_yield`
// hands a value to the consumer. athrow() and aclose() raise their exception
// (GeneratorExit for aclose) at the `co_yield` where the generator waits.
//
// The objects behave like the interpreter's own: re-entering one that runs
// raises ValueError ("... already executing"); they take part in cyclic
// garbage collection (the body's parameters are traversed); an async
// generator calls the asyncgen hooks (so asyncio finalises it at loop
// shutdown); a coroutine dropped unstarted warns that it was never awaited.
// One dropped while suspended is closed first: GeneratorExit is raised where
// it waits, so a `catch (...)` that cleans up and rethrows
// (core::py::rethrow_after) runs on every way out, as a `finally` would.
// The frame always runs with the interpreter's error indicator clear (a
// pending error is kept aside and put back), and a failure while closing a
// dropped object is reported as unraisable. Cleanup in destructors of the
// body's locals must not throw.
//
// `auto job = core::in_executor(f); auto r = co_await job;` runs pure C++ `f`
// in an executor thread with the GIL released and resumes with its result (or
// its exception). The awaiter must be named: GCC 12 destroys temporaries of a
// co_await expression twice, so awaiting the call directly does not compile.
#pragma once

#include "core/pyclass.hpp"

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace core {

struct PromiseBase;
template <class R>
class ExecutorAwaiter;

template <class A>
inline constexpr bool is_executor_awaiter_v = false;
template <class R>
inline constexpr bool is_executor_awaiter_v<ExecutorAwaiter<R>> = true;
template <class A>
concept is_executor_awaiter = is_executor_awaiter_v<std::remove_cvref_t<A>>;

// Awaiting a Python awaitable from a C++ coroutine.
class PyAwaiter {
public:
    explicit PyAwaiter(nb::handle awaitable);
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        suspend(h.promise());
    }
    nb::object await_resume();

private:
    void suspend(PromiseBase& p) noexcept;
    nb::object iter_;
    PromiseBase* promise_ = nullptr;
};

// What `co_yield` waits on: resumed by the next step, it raises the exception
// that athrow()/aclose() brought, right at the yield.
struct YieldAwaiter {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const;
};

struct PromiseBase {
    PyObject* awaiting = nullptr;      // iterator we delegate to (owned)
    PyObject* resume_value = nullptr;  // what the awaited object returned (owned)
    PyObject* resume_exc = nullptr;    // what it raised, or what was thrown in (owned)
    PyObject* result = nullptr;        // co_return value (owned)
    PyObject* error = nullptr;         // exception that left the body (owned)
    PyObject* yielded = nullptr;       // co_yield value, async generators (owned)

    // The body's parameters that hold Python objects (their copies in the
    // frame), for the collector.
    static constexpr size_t max_params = 8;
    const nb::object* params[max_params];
    unsigned char n_params = 0;

    PromiseBase() = default;
    template <class... P>
    explicit PromiseBase(P&... params_in) {
        static_assert((held_param<P>() + ... + 0) <= max_params,
                      "a coroutine body keeps at most 8 parameters that hold Python objects");
        (note_param(params_in), ...);
    }

    // Frames come from the interpreter's small-object allocator, as the
    // frames of `async def` calls do: a call makes one and frees it. Frames
    // are made and destroyed with the GIL held.
    static void* operator new(std::size_t size) {
        void* frame = PyMem_Malloc(size);
        if (!frame) throw std::bad_alloc();
        return frame;
    }
    static void operator delete(void* frame) noexcept { PyMem_Free(frame); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // Not noexcept: a thread stopped at exit inside the body unwinds out of
    // resume() (the frame then counts as finished) instead of ending here.
    void unhandled_exception();

    PyAwaiter await_transform(nb::handle awaitable) { return PyAwaiter(awaitable); }
    template <class A>
        requires std::derived_from<std::remove_cvref_t<A>, PyAwaiter> && (!is_executor_awaiter<A>)
    A&& await_transform(A&& awaiter) noexcept {
        return std::forward<A>(awaiter);
    }
    template <class R>
    ExecutorAwaiter<R>& await_transform(ExecutorAwaiter<R>& awaiter) noexcept {
        return awaiter;
    }
    template <class R>
    ExecutorAwaiter<R>& await_transform(ExecutorAwaiter<R>&& awaiter) noexcept {
        static_assert(!std::is_same_v<R, R>,
                      "name the awaiter first: `auto job = core::in_executor(f); co_await job;` "
                      "(GCC 12 destroys temporaries of a co_await expression twice)");
        return awaiter;
    }

    // Visit the Python objects the frame holds (tp_traverse).
    int traverse(visitproc visit, void* arg) const;

    ~PromiseBase();

private:
    template <class T>
    static constexpr bool held_param() {
        using U = std::remove_cv_t<T>;
        return std::is_base_of_v<nb::object, U>;
    }
    template <class T>
    void note_param(T& p) {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_base_of_v<nb::object, U>) params[n_params++] = static_cast<const nb::object*>(&p);
    }
};

class Async {
public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(nb::handle value) noexcept { result = value.inc_ref().ptr(); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Async(handle_type h) : h_(h) {}
    Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Async(const Async&) = delete;
    ~Async() {
        if (h_) h_.destroy();
    }
    handle_type release() { return std::exchange(h_, {}); }

private:
    handle_type h_;
};

class AsyncGen {
public:
    struct promise_type : PromiseBase {
        using PromiseBase::PromiseBase;
        AsyncGen get_return_object() { return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        YieldAwaiter yield_value(nb::handle value) noexcept {
            yielded = value.inc_ref().ptr();
            return {this};
        }
        void return_void() noexcept {}
    };
    using handle_type = std::coroutine_handle<promise_type>;

    explicit AsyncGen(handle_type h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    handle_type release() { return std::exchange(h_, {}); }

private:
    handle_type h_;
};

// Python objects made from C++ coroutines (for code that builds them by hand).
nb::object make_coroutine(Async&& body, const std::string& name, const std::string& qualname);
nb::object make_async_gen(AsyncGen&& body, const std::string& name, const std::string& qualname);
// The same with name and qualname as str objects (borrowed), for the call path.
PyObject* new_coroutine(Async&& body, PyObject* name, PyObject* qualname);
PyObject* new_async_gen(AsyncGen&& body, PyObject* name, PyObject* qualname);

// asyncio.get_running_loop()
nb::object running_loop();

namespace detail {
// A Python callable that runs `job` (which must not touch Python objects).
nb::object executor_job(std::function<void()> job);
}  // namespace detail

template <class R>
struct ExecutorState {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;
};

template <class R>
class ExecutorAwaiter : public PyAwaiter {
public:
    ExecutorAwaiter(nb::handle future, std::shared_ptr<ExecutorState<R>> state)
        : PyAwaiter(future), state_(std::move(state)) {}
    R await_resume() {
        PyAwaiter::await_resume();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*state_->value);
    }

private:
    std::shared_ptr<ExecutorState<R>> state_;
};

// Run `f` in `executor` (None: the running loop's default executor) with the
// GIL released. `f` must not touch Python objects; it reports failures by
// throwing (core::py::py_exception keeps the Python type and text). The result is
// awaited from a named variable (see the top of this file).
template <class F>
auto in_executor(F f, nb::handle executor = nb::none()) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<ExecutorState<R>>();
    auto fn = std::make_shared<F>(std::move(f));
    nb::object job = detail::executor_job([state, fn]() {
        try {
            if constexpr (std::is_void_v<R>) {
                (*fn)();
                state->value.emplace(0);
            } else {
                state->value.emplace((*fn)());
            }
        } catch (...) {
            core::py::rethrow_forced_unwind();
            state->error = std::current_exception();
        }
    });
    nb::object future = running_loop().attr("run_in_executor")(executor, job);
    return ExecutorAwaiter<R>(future, std::move(state));
}

}  // namespace core
