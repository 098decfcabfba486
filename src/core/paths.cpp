#include "core/paths.hpp"

#include <cstdlib>
#include <vector>

#include <stdlib.h>

namespace core {

namespace {

// The file-system bytes of a path (str, bytes or path-like), as os.fsencode
// gives them; nothing, with the error left set, when it has none.
std::optional<std::string> encoded(nb::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) return std::nullopt;
    std::string text(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return text;
}

// os.path.realpath(path), as file-system bytes. realpath(3) answers where it
// resolves the path, which for a path that exists is the interpreter's
// answer without its per-component work; the interpreter's own answers
// where it does not (a missing path, a loop, a name it cannot encode).
std::string real_path(nb::handle path) {
    if (std::optional<std::string> text = encoded(path)) {
        if (char* resolved = ::realpath(text->c_str(), nullptr)) {
            std::string answer(resolved);
            std::free(resolved);
            return answer;
        }
    }
    PyErr_Clear();
    std::optional<std::string> answer = encoded(py::import_attr("os.path", "realpath")(path));
    if (!answer) py::raise_current();
    return *answer;
}

bool lies_in(std::string_view resolved, std::string_view root, DirItself itself) {
    if (resolved == root) return itself == DirItself::inside;
    if (root.empty() || root.back() != '/')
        return resolved.size() > root.size() && resolved.substr(0, root.size()) == root && resolved[root.size()] == '/';
    return resolved.substr(0, root.size()) == root;
}

}  // namespace

bool resolves_inside(nb::handle path, nb::handle dir, DirItself itself) {
    std::string root = real_path(dir);
    return lies_in(real_path(path), root, itself);
}

std::optional<std::string> join_inside(std::string_view dir, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    parts.reserve(16);
    auto split_into = [&parts](std::string_view text) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view part = text.substr(start, end - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = end + 1;
        }
    };
    split_into(dir);
    size_t dir_parts = parts.size();
    split_into(name);
    long depth = 0;
    for (size_t i = dir_parts; i < parts.size(); ++i) {
        depth += parts[i] == ".." ? -1 : 1;
        if (depth < 0) return std::nullopt;
    }
    std::string path;
    if (!dir.empty() && dir.front() == '/') {
        // Exactly two leading separators are kept, as POSIX allows them a meaning.
        bool two = dir.size() >= 2 && dir[1] == '/' && (dir.size() == 2 || dir[2] != '/');
        path = two ? "//" : "/";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i && !path.empty() && path.back() != '/') path += '/';
        path.append(parts[i]);
    }
    if (path.empty()) path = ".";
    return path;
}

}  // namespace core
