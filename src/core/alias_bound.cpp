#include "core/alias_bound.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

constexpr uint64_t kUnfinished = std::numeric_limits<uint64_t>::max();

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? kUnfinished - 1 : sum;
}

bool is_container(PyObject* node) {
    return PyDict_Check(node) || PyList_Check(node);
}

// One mapping or list being counted: its children are taken one at a time.
struct Frame {
    PyObject* node;
    Py_ssize_t position = 0;  // PyDict_Next position or list index
    uint64_t reached = 1;     // nodes a tree walk reaches below and at this node
};

// Next child of the frame's node, or nullptr when all were taken.
PyObject* next_child(Frame& frame) {
    if (PyDict_Check(frame.node)) {
        PyObject *key, *value;
        return PyDict_Next(frame.node, &frame.position, &key, &value) ? value : nullptr;
    }
    if (frame.position >= PyList_GET_SIZE(frame.node)) return nullptr;
    return PyList_GET_ITEM(frame.node, frame.position++);
}

[[noreturn]] void refuse(const char* file_name, const std::string& why) {
    py::raise(PyExc_ValueError, std::string(file_name) + " " + why);
}

}  // namespace

void check_alias_expansion(nb::handle document, const char* file_name) {
    if (!is_container(document.ptr())) return;
    // Every mapping and list once, with the count of nodes a tree walk reaches
    // from it; kUnfinished while its own count is still being taken.
    std::unordered_map<PyObject*, uint64_t> reached;
    uint64_t held = 1;  // the root, and every child reference of every distinct container
    std::vector<Frame> stack;
    reached.emplace(document.ptr(), kUnfinished);
    stack.push_back({document.ptr()});
    while (!stack.empty()) {
        Frame& top = stack.back();
        PyObject* child = next_child(top);
        if (!child) {
            uint64_t count = top.reached;
            reached[top.node] = count;
            stack.pop_back();
            if (!stack.empty()) stack.back().reached = saturating_sum(stack.back().reached, count);
            continue;
        }
        ++held;
        if (!is_container(child)) {
            top.reached = saturating_sum(top.reached, 1);
            continue;
        }
        auto [seen, added] = reached.emplace(child, kUnfinished);
        if (added) {
            stack.push_back({child});  // `top` may dangle from here on
        } else if (seen->second == kUnfinished) {
            refuse(file_name, "contains itself through an alias");
        } else {
            top.reached = saturating_sum(top.reached, seen->second);
        }
    }
    const uint64_t walked = reached[document.ptr()];
    const uint64_t bound = saturating_sum(held * kAliasExpansionFactor, kAliasExpansionMargin);
    if (walked > bound)
        refuse(file_name, "expands through its aliases to " + std::to_string(walked) + " nodes from " +
                              std::to_string(held) + "; at most " + std::to_string(bound) + " are read");
}

}  // namespace core
