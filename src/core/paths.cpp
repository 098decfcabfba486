#include "core/paths.hpp"

#include <vector>

namespace core {

bool resolves_inside(nb::handle path, nb::handle dir, DirItself itself) {
    nb::object realpath = py::import_attr("os.path", "realpath");
    nb::object root = realpath(dir);
    nb::object resolved = realpath(path);
    if (resolved.equal(root)) return itself == DirItself::inside;
    nb::object sep = nb::isinstance<nb::bytes>(root) ? nb::object(nb::bytes("/")) : nb::object(nb::str("/"));
    nb::object prefix = py::truthy(root.attr("endswith")(sep)) ? root : nb::steal(PyNumber_Add(root.ptr(), sep.ptr()));
    if (!prefix.is_valid()) py::raise_current();
    return py::truthy(resolved.attr("startswith")(prefix));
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
