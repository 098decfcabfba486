// Building interpreter-level functions and classes from C++.
//
// `core::function` makes a Python callable from a C++ function and a
// signature written as Python would write it ("self, name, mode='a', *args,
// **kwargs"). Arguments are bound exactly as the interpreter binds them
// (positional, keyword, defaults, *args, **kwargs) with the interpreter's
// error texts. The callable behaves as a Python function: it binds to
// instances as a method, has __name__, __qualname__, __module__, __doc__, a
// __dict__, and a __code__/__defaults__/__kwdefaults__ description from which
// `inspect.signature` reads the declared parameters. Async functions carry the
// coroutine flag and the markers that `asyncio.iscoroutinefunction` and
// `inspect.iscoroutinefunction` test, on CPython 3.11 to 3.14.
//
// `core::ClassBuilder` makes a class with Python bases through
// `types.new_class`, so metaclasses (EnumMeta, ABCMeta) see the namespace
// exactly as they would for a class statement, in definition order.
#pragma once

#include "core/py.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Async;
class AsyncGen;

// The bound arguments of one call, in declaration order. Owns its
// references, and a coroutine's also the function they were bound for (which
// owns the parameter names), so a coroutine may keep it for its whole life.
class Args {
public:
    Args() = default;
    nb::handle operator[](size_t i) const { return slot(i); }
    nb::handle operator[](std::string_view name) const;
    size_t size() const { return size_; }
    // *args and **kwargs of the signature (empty when the signature has none).
    nb::tuple varargs() const;
    nb::dict varkw() const;
    // Visit the objects held (tp_traverse of the objects that keep an Args).
    int traverse(visitproc visit, void* arg) const;

private:
    friend struct Binder;
    // Most signatures are short: their arguments live inline, with no
    // allocation per call.
    static constexpr size_t inline_size = 8;
    const nb::object& slot(size_t i) const { return i < inline_size ? inline_[i] : overflow_[i - inline_size]; }
    nb::object& slot(size_t i) { return i < inline_size ? inline_[i] : overflow_[i - inline_size]; }

    nb::object inline_[inline_size];
    std::vector<nb::object> overflow_;
    size_t size_ = 0;
    nb::object varargs_;  // tuple, when the signature has *args
    nb::object varkw_;    // dict, when the signature has **kwargs
    const std::vector<std::string>* names_ = nullptr;
    nb::object owner_;    // the function whose signature names_ points into
};

using SyncImpl = std::function<nb::object(Args&)>;
using AsyncImpl = std::function<Async(Args)>;
using AsyncGenImpl = std::function<AsyncGen(Args)>;

struct FunctionInfo {
    const char* name;
    const char* signature;
    const char* doc = nullptr;
    std::string qualname;     // defaults to name
    std::string module;       // __module__; empty leaves it None
};

// Python callables backed by C++.
nb::object function(const FunctionInfo& info, SyncImpl impl);
nb::object async_function(const FunctionInfo& info, AsyncImpl impl);
nb::object async_gen_function(const FunctionInfo& info, AsyncGenImpl impl);

// Module-level functions: created with the module's name and set on it.
nb::object def(nb::handle module, const char* name, const char* signature, SyncImpl impl,
               const char* doc = nullptr);
nb::object def_async(nb::handle module, const char* name, const char* signature, AsyncImpl impl,
                     const char* doc = nullptr);

// super(cls, self), for cooperative calls to the bases.
nb::object super(nb::handle cls, nb::handle self);

class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {},
                 const char* doc = nullptr);
    ClassBuilder(nb::handle module, const char* name, const std::vector<nb::object>& bases,
                 const char* doc = nullptr);

    ClassBuilder& def(const char* name, const char* signature, SyncImpl impl, const char* doc = nullptr);
    ClassBuilder& def_async(const char* name, const char* signature, AsyncImpl impl,
                            const char* doc = nullptr);
    ClassBuilder& def_async_gen(const char* name, const char* signature, AsyncGenImpl impl,
                                const char* doc = nullptr);
    ClassBuilder& def_static(const char* name, const char* signature, SyncImpl impl,
                             const char* doc = nullptr);
    ClassBuilder& def_classmethod(const char* name, const char* signature, SyncImpl impl,
                                  const char* doc = nullptr);
    // A property; `getter` gets Args (self), `setter` gets Args (self, value).
    ClassBuilder& property(const char* name, SyncImpl getter, SyncImpl setter = {},
                           const char* doc = nullptr);
    // A plain class attribute (in an Enum: a member).
    ClassBuilder& attr(const char* name, nb::handle value);
    // A class keyword such as metaclass=...
    ClassBuilder& keyword(const char* name, nb::handle value);

    // Creates the class, sets it on the module and returns it.
    nb::object finish();

    // The qualified name that methods of this class get.
    std::string qualname(const char* member) const { return name_ + "." + member; }

private:
    FunctionInfo info(const char* name, const char* signature, const char* doc) const;

    nb::handle module_;
    std::string name_;
    std::string module_name_;
    nb::tuple bases_;
    const char* doc_;
    std::vector<std::pair<std::string, nb::object>> members_;
    nb::dict keywords_;
};

}  // namespace core
