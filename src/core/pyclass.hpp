// Building interpreter-level functions and classes from C++.
//
// One way to make a class: `core::ClassBuilder` makes every class of the
// package, through `types.new_class`, so metaclasses (EnumMeta, ABCMeta) see
// the namespace exactly as they would for a class statement, in definition
// order. A class keeps its state in its instances' attributes, as a Python
// class does, so weak references, `copy` and `inspect` work on it as on its
// Python twin, and its methods are found on the class at call time.
//
// Functions. `core::function` makes a Python callable from a C++ function and
// a signature written as Python would write it ("self, name, mode='a', *args,
// **kwargs"). Arguments are bound exactly as the interpreter binds them
// (positional, keyword, defaults, *args, **kwargs) with the interpreter's
// error texts. Behind each one is a function object (`vyrex._core.function`,
// which owns it). The functions a module makes once, when it is set up, are
// seen by Python through the face a C function of the standard library has:
//   core::def (a module's function)   a builtin function, __self__ the module
//   ClassBuilder::def (a method)      a method descriptor of the class
//   ClassBuilder::def_static          a builtin in a staticmethod, __self__
//                                     the class
//   ClassBuilder::def_classmethod     a class method descriptor
// Each has __name__, __qualname__ (a method's once bound), __module__ (not a
// descriptor's, as in the standard library), __doc__, and a
// __text_signature__ from which `inspect.signature` reads the declared
// parameters (a method's `self` is positional-only, and left out once bound).
// The others are the function object itself, which behaves as a Python
// function: it binds to instances as a method, has __name__, __qualname__,
// __module__, __doc__, a __dict__, and a __code__/__defaults__/__kwdefaults__
// description from which `inspect.signature` reads the declared parameters:
//   core::function                    a function made at any time (a
//                                     callback, a closure)
//   def_async, def_async_gen          coroutine and async generator
//                                     functions: they carry the coroutine
//                                     flag and the markers that
//                                     `asyncio.iscoroutinefunction` and
//                                     `inspect.iscoroutinefunction` test, on
//                                     CPython 3.11 to 3.14 (a builtin cannot
//                                     carry them)
//   special methods (`__init__`, ...) called by the type's slots from C
//
// Profilers. The interpreter reports a call (c_call, then c_return or
// c_exception, to `sys.setprofile` and cProfile) only for builtins and method
// descriptors: that is why those are the faces. A function object reports its
// calls to the thread's profile function itself, the same way, with a builtin
// face named by its qualified name. From 3.12 cProfile listens through
// sys.monitoring instead, which such a report does not reach; `sys.setprofile`
// still gets it.
//
// Typed bodies. A body takes one C++ parameter per signature parameter, in
// the order the signature lists them, as nanobind's own `def` does:
//
//     b.def("read", "self, logfile, log_start=0, *args, **kwargs",
//           [](nb::handle self, nb::object logfile, std::int64_t log_start,
//              nb::args args, nb::kwargs kwargs) -> nb::object { ... });
//
// `nb::args` stands for *args and `nb::kwargs` for **kwargs. Each value is
// converted once, after binding:
//   nb::handle / nb::object     the bound object itself
//   nb::str, nb::dict, ...      checked with isinstance; TypeError
//                               "f() argument 'x' must be str, not int"
//   std::int64_t (integers)     operator.index(x), with the interpreter's
//                               TypeError / OverflowError
//   double                      float(x) as the interpreter converts numbers
//   bool                        bool(x): the interpreter's truth value
//   std::string                 a str, as UTF-8
//   std::optional<T>            None, or what T accepts
//   T&, T*                      an instance of a nanobind-bound class
// Registration checks the parameters against the signature when the function
// is made (at import): their number, where *args and **kwargs stand, and that
// every default converts to its parameter's type. A mismatch raises TypeError
// there, never at a call. Coroutine and async generator bodies outlive the
// call, so their parameters must own their values (nb::object, not
// nb::handle, references or pointers); that is checked at compile time.
#pragma once

#include "core/py.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace core {

class Async;
class AsyncGen;

// The bound arguments of one call, in declaration order, which the typed
// parameters are converted from (never a body's parameter itself). Owns its
// references for the length of the call.
class Args {
public:
    Args() {}
    // An empty binding that only names the parameters (for error texts).
    Args(const std::vector<std::string>& names, const std::string& qualname) : names_(&names), qualname_(&qualname) {}
    Args(Args&& o) noexcept
        : overflow_(std::move(o.overflow_)),
          size_(o.size_),
          varargs_(std::move(o.varargs_)),
          varkw_(std::move(o.varkw_)),
          names_(o.names_),
          qualname_(o.qualname_) {
        for (size_t i = 0; i < inline_count(); ++i) new (&inline_.slots[i]) nb::object(std::move(o.inline_.slots[i]));
    }
    Args(const Args& o)
        : overflow_(o.overflow_),
          size_(o.size_),
          varargs_(o.varargs_),
          varkw_(o.varkw_),
          names_(o.names_),
          qualname_(o.qualname_) {
        for (size_t i = 0; i < inline_count(); ++i) new (&inline_.slots[i]) nb::object(o.inline_.slots[i]);
    }
    Args& operator=(Args&& o) noexcept {
        if (this != &o) {
            this->~Args();
            new (this) Args(std::move(o));
        }
        return *this;
    }
    Args& operator=(const Args& o) {
        if (this != &o) *this = Args(o);
        return *this;
    }
    ~Args() {
        for (size_t i = 0; i < inline_count(); ++i) inline_.slots[i].~object();
    }
    nb::handle operator[](size_t i) const { return slot(i); }
    size_t size() const { return size_; }
    // *args and **kwargs of the signature (empty when the signature has none).
    nb::tuple varargs() const;
    nb::dict varkw() const;
    // For error texts: the parameter's name and the function's __qualname__.
    const std::string& name(size_t i) const { return (*names_)[i]; }
    const std::string& qualname() const { return *qualname_; }

private:
    friend struct Binder;
    // Most signatures are short: their arguments live inline, with no
    // allocation per call.
    // Only the first size_ of them are constructed (nothing is cleared that
    // the call does not use).
    static constexpr size_t inline_size = 8;
    const nb::object& slot(size_t i) const { return i < inline_size ? inline_.slots[i] : overflow_[i - inline_size]; }
    nb::object& slot(size_t i) { return i < inline_size ? inline_.slots[i] : overflow_[i - inline_size]; }
    size_t inline_count() const { return size_ < inline_size ? size_ : inline_size; }
    // Sizes an empty binding to `n` unset arguments.
    void resize(size_t n) {
        size_ = n;
        for (size_t i = 0; i < inline_count(); ++i) new (&inline_.slots[i]) nb::object();
        if (n > inline_size) overflow_.resize(n - inline_size);
    }

    union Slots {
        Slots() {}
        ~Slots() {}
        nb::object slots[inline_size];
    } inline_;
    std::vector<nb::object> overflow_;
    size_t size_ = 0;
    nb::object varargs_;  // tuple, when the signature has *args
    nb::object varkw_;    // dict, when the signature has **kwargs
    const std::vector<std::string>* names_ = nullptr;
    const std::string* qualname_ = nullptr;
};

// A parsed parameter list: positional-or-keyword names first, then
// keyword-only ones; *args and **kwargs by name.
struct Signature {
    std::vector<std::string> names;
    std::vector<nb::object> name_objects;  // the same names as interned str
    std::vector<nb::object> defaults;      // invalid handle: no default
    int n_positional = 0;
    int n_posonly = 0;
    std::string varargs_name, varkw_name;

    static Signature parse(const char* text);
};

// What a typed body becomes once checked: a call on the bound arguments.
using SyncImpl = std::function<nb::object(Args&)>;
using AsyncImpl = std::function<Async(Args&&)>;
using AsyncGenImpl = std::function<AsyncGen(Args&&)>;

struct FunctionInfo {
    const char* name;
    const char* signature;
    const char* doc = nullptr;
    std::string qualname;  // defaults to name
    std::string module;    // __module__; empty leaves it None
};

// ---------------------------------------------------------------------------
// Typed bodies: conversion of the bound arguments and the registration check.

namespace detail {

template <class S>
struct signature_traits {};
template <class R, class... A>
struct signature_traits<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class C, class... A>
struct signature_traits<R (C::*)(A...) const> : signature_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct signature_traits<R (C::*)(A...)> : signature_traits<R (*)(A...)> {};

// Result and parameter types of a function, function pointer or object with
// one (non-template) call operator; empty for anything else.
template <class F, class = void>
struct callable_traits {};
template <class F>
struct callable_traits<F, std::void_t<decltype(&F::operator())>> : signature_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...), void> : signature_traits<R (*)(A...)> {};
template <class R, class... A>
struct callable_traits<R(A...), void> : signature_traits<R (*)(A...)> {};

template <class F>
concept has_traits = requires { typename callable_traits<F>::params; };

// The function objects behind the typed forms below.
nb::object make_sync(const FunctionInfo& info, SyncImpl impl);
// The faces of a plain function made by make_sync (see "Profilers" above).
nb::object module_function(nb::handle module, nb::object function);
nb::object method_of(nb::handle cls, nb::object function);
nb::object static_method_of(nb::handle cls, nb::object function);
nb::object make_async(const FunctionInfo& info, AsyncImpl impl);
nb::object make_async_gen(const FunctionInfo& info, AsyncGenImpl impl);
// Sets `f` on the module as `name` and returns it.
nb::object set_on(nb::handle module, const char* name, nb::object f);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Where a C++ parameter's value comes from.
enum class ParamKind { named, varargs, varkw };

template <class T>
constexpr ParamKind param_kind() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, nb::args>)
        return ParamKind::varargs;
    else if constexpr (std::is_same_v<U, nb::kwargs>)
        return ParamKind::varkw;
    else
        return ParamKind::named;
}

// A parameter a coroutine may keep: it owns its value.
template <class T>
constexpr bool owning_param() {
    using U = std::remove_cv_t<T>;
    return !std::is_reference_v<T> && !std::is_pointer_v<U> && !std::is_same_v<U, nb::handle> &&
           !std::is_same_v<U, std::string_view>;
}

[[noreturn]] void wrong_type(const Args& a, size_t slot, const char* expected, nb::handle value);
std::int64_t to_int64(nb::handle value);
double to_double(nb::handle value);
std::string to_string(const Args& a, size_t slot, nb::handle value);

template <class I>
I to_integer(nb::handle value) {
    std::int64_t n = to_int64(value);
    if constexpr (!std::is_same_v<I, std::int64_t>) {
        if (n < (std::int64_t)std::numeric_limits<I>::min() ||
            (n > 0 && (std::uint64_t)n > (std::uint64_t)std::numeric_limits<I>::max()))
            py::raise(PyExc_OverflowError, "Python int too large to convert to C integer");
    }
    return (I)n;
}

// One bound argument (`slot` of `a`) as the C++ parameter type T.
template <class T>
decltype(auto) convert(const Args& a, size_t slot, nb::handle value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, nb::handle>) {
        return value;
    } else if constexpr (std::is_same_v<U, nb::object>) {
        return nb::borrow(value);
    } else if constexpr (is_optional<U>::value) {
        if (value.is_none()) return U();
        return U(convert<typename U::value_type>(a, slot, value));
    } else if constexpr (std::is_same_v<U, bool>) {
        return py::truthy(value);
    } else if constexpr (std::is_integral_v<U>) {
        return to_integer<U>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return (U)to_double(value);
    } else if constexpr (std::is_same_v<U, std::string>) {
        return to_string(a, slot, value);
    } else if constexpr (std::is_base_of_v<nb::handle, U>) {
        if (!U::check_(value)) wrong_type(a, slot, U::Name.text, value);
        return nb::borrow<U>(value);
    } else if constexpr (std::is_pointer_v<U> || std::is_lvalue_reference_v<T>) {
        using Bound = std::remove_cvref_t<std::remove_pointer_t<U>>;
        Bound* p = nullptr;
        if (!nb::try_cast<Bound*>(value, p, false) || !p) {
            nb::handle bound = nb::type<Bound>();
            wrong_type(a, slot, bound.is_valid() ? nb::type_name(bound).c_str() : "object", value);
        }
        if constexpr (std::is_pointer_v<U>)
            return p;
        else
            return static_cast<T>(*p);
    } else {
        U out{};
        if (!nb::try_cast<U>(value, out)) wrong_type(a, slot, "the declared type", value);
        return out;
    }
}

// For C++ parameter j: the index of its bound argument, or one of these.
constexpr int from_varargs = -1, from_varkw = -2;

// Checks the C++ parameters against the signature and returns where each one
// takes its value from. Raises TypeError (at registration) on a mismatch.
std::vector<int> plan_params(const std::string& qualname, const char* signature, const Signature& sig,
                             const std::vector<ParamKind>& kinds);
[[noreturn]] void bad_default(const std::string& qualname, const std::string& name, const char* signature);

template <class... A, size_t... J>
void check_defaults(const std::string& qualname, const char* signature, const Signature& sig,
                    const std::vector<int>& plan, std::index_sequence<J...>) {
    Args probe(sig.names, qualname);  // names the parameters in conversion errors
    auto check = [&]<class T>(int slot) {
        if (slot < 0 || !sig.defaults[(size_t)slot].is_valid()) return;
        try {
            (void)convert<T>(probe, (size_t)slot, sig.defaults[(size_t)slot]);
        } catch (nb::python_error&) {
            bad_default(qualname, sig.names[(size_t)slot], signature);
        }
    };
    (check.template operator()<A>(plan[J]), ...);
}

template <class T>
decltype(auto) take(Args& a, int slot) {
    if constexpr (param_kind<T>() == ParamKind::varargs)
        return nb::borrow<nb::args>(a.varargs());
    else if constexpr (param_kind<T>() == ParamKind::varkw)
        return nb::borrow<nb::kwargs>(a.varkw());
    else
        return convert<T>(a, (size_t)slot, a[(size_t)slot]);
}

template <class R>
nb::object to_python(R&& r) {
    using U = std::remove_cvref_t<R>;
    if constexpr (std::is_base_of_v<nb::handle, U>)
        return r.is_valid() ? nb::borrow(r) : nb::none();
    else
        return nb::cast(std::forward<R>(r));
}

template <class F, class... A, size_t... J>
auto call_typed(F& f, Args& a, const std::array<int, sizeof...(A)>& plan, std::index_sequence<J...>) {
    return f(take<A>(a, plan[J])...);
}

// Makes the Args-taking implementation for a typed body, after checking it.
template <class Impl, bool Async, class F, class... A>
Impl typed_impl(const FunctionInfo& info, F f, std::tuple<A...>*) {
    static_assert(!(std::is_same_v<std::remove_cvref_t<A>, Args> || ...),
                  "a body takes one typed parameter per signature parameter, not the bound arguments");
    if constexpr (Async)
        static_assert((owning_param<A>() && ...),
                      "coroutine and async generator bodies outlive the call: take nb::object, "
                      "not nb::handle, references or pointers");
    std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    Signature sig = Signature::parse(info.signature);
    std::vector<int> plan = plan_params(qualname, info.signature, sig, {param_kind<A>()...});
    check_defaults<A...>(qualname, info.signature, sig, plan, std::index_sequence_for<A...>());
    std::array<int, sizeof...(A)> slots{};
    for (size_t j = 0; j < sizeof...(A); ++j) slots[j] = plan[j];
    using R = typename callable_traits<F>::result;
    if constexpr (Async) {
        return [f = std::move(f), slots](Args&& a) mutable -> R {
            return call_typed<F, A...>(f, a, slots, std::index_sequence_for<A...>());
        };
    } else {
        return [f = std::move(f), slots](Args& a) mutable -> nb::object {
            if constexpr (std::is_void_v<R>) {
                call_typed<F, A...>(f, a, slots, std::index_sequence_for<A...>());
                return nb::none();
            } else {
                return to_python(call_typed<F, A...>(f, a, slots, std::index_sequence_for<A...>()));
            }
        };
    }
}

template <class Impl, bool Async, class F>
Impl typed(const FunctionInfo& info, F&& f) {
    using Params = typename callable_traits<std::remove_cvref_t<F>>::params;
    using Fn = std::conditional_t<std::is_function_v<std::remove_reference_t<F>>,
                                  std::add_pointer_t<std::remove_reference_t<F>>, std::remove_cvref_t<F>>;
    return typed_impl<Impl, Async, Fn>(info, Fn(std::forward<F>(f)), (Params*)nullptr);
}

// The function object of a plain typed body, before it is given a face.
template <class F>
nb::object sync_function(const FunctionInfo& info, F&& f) {
    return make_sync(info, typed<SyncImpl, false>(info, std::forward<F>(f)));
}

}  // namespace detail

// A typed body: a callable with C++ parameters (see the top of this file).
template <class F>
concept typed_body = detail::has_traits<std::remove_cvref_t<F>>;

// Python callables backed by C++.
template <typed_body F>
nb::object function(const FunctionInfo& info, F&& f) {
    return detail::sync_function(info, std::forward<F>(f));
}
template <typed_body F>
nb::object async_function(const FunctionInfo& info, F&& f) {
    return detail::make_async(info, detail::typed<AsyncImpl, true>(info, std::forward<F>(f)));
}
template <typed_body F>
nb::object async_gen_function(const FunctionInfo& info, F&& f) {
    return detail::make_async_gen(info, detail::typed<AsyncGenImpl, true>(info, std::forward<F>(f)));
}

// Module-level functions: created with the module's name and set on it.
std::string module_name(nb::handle module);

template <typed_body F>
nb::object def(nb::handle module, const char* name, const char* signature, F&& f, const char* doc = nullptr) {
    nb::object function = detail::sync_function({name, signature, doc, name, module_name(module)}, std::forward<F>(f));
    return detail::set_on(module, name, detail::module_function(module, std::move(function)));
}
template <typed_body F>
nb::object def_async(nb::handle module, const char* name, const char* signature, F&& f, const char* doc = nullptr) {
    return detail::set_on(module, name,
                          async_function({name, signature, doc, name, module_name(module)}, std::forward<F>(f)));
}
template <typed_body F>
nb::object def_async_gen(nb::handle module, const char* name, const char* signature, F&& f, const char* doc = nullptr) {
    return detail::set_on(module, name,
                          async_gen_function({name, signature, doc, name, module_name(module)}, std::forward<F>(f)));
}

// A method body made of a function that does not need `self`:
// `b.def("_parse_summary", "self, element", core::without_self(parse_summary))`.
template <class R, class... A>
auto without_self(R (*f)(A...)) {
    return [f](nb::handle, A... a) -> R { return f(a...); };
}

// super(cls, self), for cooperative calls to the bases.
nb::object super(nb::handle cls, nb::handle self);

class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {},
                 const char* doc = nullptr);
    ClassBuilder(nb::handle module, const char* name, const std::vector<nb::object>& bases, const char* doc = nullptr);

    // Methods with typed bodies.
    template <typed_body F>
    ClassBuilder& def(const char* name, const char* signature, F&& f, const char* doc = nullptr) {
        return add_plain(name, Face::method, detail::sync_function(info(name, signature, doc), std::forward<F>(f)));
    }
    template <typed_body F>
    ClassBuilder& def_async(const char* name, const char* signature, F&& f, const char* doc = nullptr) {
        return add(name, async_function(info(name, signature, doc), std::forward<F>(f)));
    }
    template <typed_body F>
    ClassBuilder& def_async_gen(const char* name, const char* signature, F&& f, const char* doc = nullptr) {
        return add(name, async_gen_function(info(name, signature, doc), std::forward<F>(f)));
    }
    template <typed_body F>
    ClassBuilder& def_static(const char* name, const char* signature, F&& f, const char* doc = nullptr) {
        return add_plain(name, Face::static_method,
                         detail::sync_function(info(name, signature, doc), std::forward<F>(f)));
    }
    template <typed_body F>
    ClassBuilder& def_classmethod(const char* name, const char* signature, F&& f, const char* doc = nullptr) {
        return add_plain(name, Face::class_method,
                         detail::sync_function(info(name, signature, doc), std::forward<F>(f)));
    }
    // A property: the getter takes (self), the setter (self, value).
    template <typed_body G>
    ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
        return add_property(name, function(info(name, "self", doc), std::forward<G>(getter)), nb::none(), doc);
    }
    template <typed_body G, typed_body S>
    ClassBuilder& property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        return add_property(name, function(info(name, "self", doc), std::forward<G>(getter)),
                            function(info(name, "self, value", nullptr), std::forward<S>(setter)), doc);
    }
    // A plain class attribute (in an Enum: a member).
    ClassBuilder& attr(const char* name, nb::handle value);
    // Names the class does not define itself whose resolution its fast paths
    // rely on: inherited methods they stand in for, or instance attributes
    // they read straight from the instance dict (which no descriptor of the
    // class may then shadow). Recorded by finish() as they resolve then,
    // absent included, and checked by as_built().
    ClassBuilder& relies_on(std::initializer_list<const char*> names);
    // A class keyword such as metaclass=...
    ClassBuilder& keyword(const char* name, nb::handle value);

    // Creates the class, sets it on the module and returns it.
    nb::object finish();

    // The qualified name that methods of this class get.
    std::string qualname(const char* member) const { return name_ + "." + member; }

private:
    // What a plain function becomes in the class: the interpreter's own kind
    // of member (made once the class exists), so that profilers see its calls.
    enum class Face { method, static_method, class_method };
    struct Plain {
        std::string name;
        Face face;
        nb::object function;  // the function object the namespace holds meanwhile
        nb::object member;    // what the namespace holds: the function or its wrapper
    };
    ClassBuilder& add_plain(const char* name, Face face, nb::object function);
    void give_faces(nb::handle cls);

    FunctionInfo info(const char* name, const char* signature, const char* doc) const;
    ClassBuilder& add(const char* name, nb::object member);
    ClassBuilder& add_static(const char* name, nb::object f);
    ClassBuilder& add_classmethod(const char* name, nb::object f);
    ClassBuilder& add_property(const char* name, nb::object fget, nb::object fset, const char* doc);

    nb::handle module_;
    std::string name_;
    std::string module_name_;
    nb::tuple bases_;
    const char* doc_;
    std::vector<std::pair<std::string, nb::object>> members_;
    std::vector<std::string> relied_on_;
    std::vector<Plain> plain_;
    nb::dict keywords_ = py::new_dict();
};

// ---------------------------------------------------------------------------
// "Still as built"
//
// A fast path that stands in for a class's methods, or reads its instances'
// attributes straight from their dict, is right only while nobody replaced
// what it stands in for. as_built(type) is true while `type` is a class made
// by ClassBuilder and every member the builder installed, and every name
// given to relies_on(), still resolves on the type to what it did when the
// class was made. Exact classes only: a subclass is another type (false).
//
// The answer is worked out once per state of the type and kept until the type
// or one of its bases is modified, which is exactly when the interpreter
// invalidates the type's version tag. From 3.12 a type watcher (public API)
// reports that; 3.11 has no public way to see it, so there the tag itself
// (tp_version_tag, valid while Py_TPFLAGS_VALID_VERSION_TAG is set) is
// compared. A type whose tag cannot be kept (the interpreter ran out of tags
// for it) is checked in full every time, never trusted stale.
bool as_built(nb::handle type);

}  // namespace core
