// FileHandler: listing and paged reading of one directory.
//
// Reads are byte-exact: a page of `read_bytes` is a byte range of the slice
// holding the characters that begin in it, and `read_lines` bounds the lines
// it reads by bytes. Each read is one executor job of pure C++ (see
// core/textfile.hpp); only the page is turned into text.
#include "log/commands/archive/archive.hpp"

#include "core/paths.hpp"
#include "core/saturate.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <limits>
#include <vector>

namespace vyrex::archive {

namespace tf = core::textfile;

// --- shared text helpers ----------------------------------------------------

std::string default_encoding() {
    return nb::cast<std::string>(core::py::global(module, "locale").attr("getpreferredencoding")(false));
}

tf::Charset charset_of(const std::string& encoding) {
    nb::object name = core::py::global(module, "codecs").attr("lookup")(encoding).attr("name");
    return nb::cast<std::string>(name) == "utf-8" ? tf::Charset::utf8 : tf::Charset::single_byte;
}

nb::object decode(std::string_view bytes, const std::string& encoding, const std::string& errors) {
    PyObject* text = PyUnicode_Decode(bytes.data(), Py_ssize_t(bytes.size()), encoding.c_str(), errors.c_str());
    if (!text) core::py::raise_current();
    return nb::steal(text);
}

void raise_bad_text(const tf::BadText& bad, const std::string& encoding) {
    decode(bad.bytes, encoding, "strict");
    // The codec took the bytes after all: report them in its own terms.
    PyObject* error = PyUnicodeDecodeError_Create(encoding.c_str(), bad.bytes.data(), Py_ssize_t(bad.bytes.size()), 0,
                                                  1, "invalid data");
    if (error) {
        PyErr_SetObject(PyExc_UnicodeDecodeError, error);
        Py_DECREF(error);
    }
    core::py::raise_current();
}

int64_t to_int64(nb::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) core::py::raise_current();
    long long n = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) core::py::raise_current();
    return n;
}

std::string path_text(nb::handle path) {
    return nb::cast<std::string>(core::py::global(module, "os").attr("fspath")(path));
}

void require_inside(nb::handle self, nb::handle path) {
    nb::object root = self.attr("dir");
    if (core::resolves_inside(path, root)) return;
    core::py::raise(PyExc_ValueError, nb::cast<std::string>(core::py::text("{!r} is outside {}").format(path, root)));
}

nb::dict page_answer(nb::handle count, nb::handle content) {
    nb::dict page = core::py::new_dict();
    page["count"] = count;
    page["file_content"] = content;
    return page;
}

void debug(const nb::object& message) {
    core::py::global(module, "logger").attr("debug")(message);
}

namespace {

// --- listdir ----------------------------------------------------------------

// The folder's entries sorted by lower-cased name, stably, with each entry's
// index in that order.
std::vector<nb::object> sorted_entries(nb::handle folder) {
    nb::list names = nb::borrow<nb::list>(core::py::global(module, "os").attr("listdir")(folder));
    struct Entry {
        nb::object name, key;
    };
    std::vector<Entry> entries;
    for (nb::handle name : names) entries.push_back({nb::borrow(name), name.attr("lower")()});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return PyUnicode_Compare(a.key.ptr(), b.key.ptr()) < 0; });
    std::vector<nb::object> sorted;
    for (auto& e : entries) sorted.push_back(e.name);
    return sorted;
}

bool ignored(nb::handle path) {
    for (nb::handle pattern : core::py::global(module, "IGNORE_FILES"))
        if (core::py::truthy(path.attr("match")(pattern))) return true;
    return false;
}

// A link back to the folder being listed or to one above it would make the
// listing endless: such a folder gets its record but is not descended into.
bool loops_back(nb::handle entry, nb::handle listed, nb::handle root) {
    nb::object os_path = core::py::global(module, "os").attr("path");
    if (!core::py::truthy(os_path.attr("islink")(entry))) return false;
    nb::object target = os_path.attr("realpath")(entry);
    nb::object folder = nb::borrow(listed);
    for (;;) {
        if (target.equal(os_path.attr("realpath")(folder))) return true;
        if (folder.equal(root)) return false;
        nb::object parent = folder.attr("parent");
        if (parent.equal(folder)) return false;
        folder = parent;
    }
}

core::Async listdir(nb::object self, nb::object folder, nb::object depth, nb::object parent_id) {
    nb::object root = self.attr("dir");
    const bool has_folder = core::py::truthy(folder);
    nb::object listed = has_folder ? nb::object(root / nb::borrow(folder)) : root;
    if (!core::resolves_inside(listed, root))
        core::py::raise(PyExc_ValueError,
                        nb::cast<std::string>(core::py::text("{!r} is not inside {}").format(folder, root)));

    nb::object os = core::py::global(module, "os");
    nb::list records = core::py::new_list();
    std::vector<nb::object> names = sorted_entries(listed);
    for (size_t index = 0; index < names.size(); ++index) {
        nb::handle name = names[index];
        nb::object path = listed / name;
        if (ignored(path)) continue;
        nb::object st = os.attr("stat")(path);
        const bool is_dir = S_ISDIR(nb::cast<long>(st.attr("st_mode")));
        nb::object id = core::py::text("{}-{}").format(depth, index);
        nb::dict record = core::py::new_dict();
        record["file_name"] = name;
        record["file_size"] = st.attr("st_size");
        record["is_dir"] = nb::bool_(is_dir);
        record["id"] = id;
        record["parent_id"] = parent_id;
        record["item_path"] = nb::str(path.attr("relative_to")(root).attr("as_posix")());
        records.append(record);
        // A link out of the directory gets its record, like any entry, but
        // what it points at is not the directory's to show.
        if (!is_dir || loops_back(path, listed, root) || !core::resolves_inside(path, root)) continue;
        nb::object sub = has_folder ? os.attr("path").attr("join")(os.attr("fspath")(folder), name) : nb::borrow(name);
        nb::object listing = self.attr("listdir")(nb::arg("folder") = sub, nb::arg("_depth") = depth + nb::int_(1),
                                                  nb::arg("_parent_id") = id);
        nb::object more = co_await listing;
        for (nb::handle r : more) records.append(r);
    }
    co_return records;
}

// --- read_file --------------------------------------------------------------

core::Async read_file(nb::object self, nb::object filename, nb::object) {
    nb::object root = self.attr("dir");
    nb::object path = nb::str(root / nb::borrow(filename));
    nb::dict answer = core::py::new_dict();
    answer["file_name"] = filename;
    if (core::resolves_inside(path, root)) {
        nb::object type = core::py::global(module, "mimetypes").attr("guess_type")(path, nb::arg("strict") = true)[0];
        bool readable = type.is_none();
        if (!readable) {
            std::string t = nb::cast<std::string>(type);
            readable = t.find("text") != std::string::npos || t.find("xml") != std::string::npos;
        }
        if (readable) {
            nb::object read = self.attr("read_lines")(path);
            nb::object page = co_await read;
            answer["file_content"] = page["file_content"];
            answer["content_type"] = type.is_none() ? core::py::text("text/plain") : type;
            co_return answer;
        }
    }
    answer["file_content"] = "Could not read file.";
    co_return answer;
}

// --- read_bytes -------------------------------------------------------------

core::Async read_bytes(nb::object self, nb::object logfile, nb::object log_start_arg, nb::object log_size_arg,
                       nb::object offset_arg, nb::object limit_arg, nb::object errors_arg) {
    // Converted here rather than as typed parameters: a wrong value fails the
    // awaited read, as it always has, not the call.
    require_inside(self, logfile);
    std::string path = path_text(logfile);
    int64_t log_start = to_int64(log_start_arg), log_size = core::saturating_int64(log_size_arg);
    int64_t offset = core::saturating_int64(offset_arg), limit = core::saturating_int64(limit_arg);
    std::string errors = core::py::codec_errors(errors_arg);
    std::string encoding = default_encoding();
    tf::Charset charset = charset_of(encoding);
    struct Page {
        int64_t count;
        tf::PageBytes bytes;
    };
    auto job = core::in_executor([=] {
        Page p{log_size > 0 ? log_size : tf::file_size(path), {}};
        if (offset >= p.count) return p;
        // Saturated sums: a huge offset or limit stays past the end of the file
        // instead of wrapping into the slice.
        int64_t begin = core::saturating_add(log_start, offset), end;
        if (offset == 0 && limit == 0) {
            end = core::saturating_add(log_start, p.count);
        } else {
            int64_t length = limit > core::saturating_sub(p.count, offset) ? p.count - offset : limit;
            end =
                length < 0 ? -1 : core::saturating_add(begin, length);  // a negative limit reads to the end of the file
        }
        p.bytes = tf::read_page(path, begin, end, charset);
        return p;
    });
    Page page = co_await job;
    // A size given past the 64-bit range is answered as given.
    nb::object count = log_size > 0 ? core::py::check(PyNumber_Index(log_size_arg.ptr())) : nb::int_(page.count);
    co_return page_answer(count, decode(page.bytes.bytes(), encoding, errors));
}

// --- read_lines -------------------------------------------------------------

// The page bounds of lines[offset:offset + limit], as the interpreter takes them.
void page_bounds(nb::handle offset, nb::handle limit, Py_ssize_t& begin, Py_ssize_t& end) {
    if (offset.is_none() && limit.is_none()) {
        begin = 0;
        end = PY_SSIZE_T_MAX;
        return;
    }
    nb::object stop = nb::borrow(offset) + nb::borrow(limit);
    nb::object slice = nb::steal(PySlice_New(offset.ptr(), stop.ptr(), nullptr));
    if (!slice.is_valid()) core::py::raise_current();
    Py_ssize_t step;
    if (PySlice_Unpack(slice.ptr(), &begin, &end, &step) < 0) core::py::raise_current();
}

// Python's slice clamping for a sequence of `length` items.
void adjust_bounds(int64_t length, Py_ssize_t& begin, Py_ssize_t& end) {
    auto adjust = [length](Py_ssize_t i) -> int64_t {
        if (i < 0) return std::max<int64_t>(int64_t(i) + length, 0);
        return std::min<int64_t>(i, length);
    };
    begin = Py_ssize_t(adjust(begin));
    end = Py_ssize_t(adjust(end));
}

core::Async read_lines(nb::object self, nb::object logfile, nb::object offset, nb::object limit,
                       nb::object log_start_arg, nb::object log_size_arg, nb::object errors_arg) {
    require_inside(self, logfile);
    std::string path = path_text(logfile);
    Py_ssize_t begin, end;
    page_bounds(offset, limit, begin, end);
    int64_t log_start = to_int64(log_start_arg), log_size = core::saturating_int64(log_size_arg);
    std::string errors = core::py::codec_errors(errors_arg);
    std::string encoding = default_encoding();
    // Lines are cut at "\n" bytes and the page decoded afterwards, so an error
    // handler other than "strict" changes neither which lines are read nor
    // their count: the scan need not validate what it passes over.
    tf::Charset charset = errors == "strict" ? charset_of(encoding) : tf::Charset::single_byte;
    auto job = core::in_executor([=]() mutable {
        int64_t bound = log_size > 0 ? log_size : 0;
        if (begin >= 0 && end >= 0) return tf::scan_lines(path, log_start, bound, begin, end, charset);
        // Bounds counted from the end need the number of lines first.
        tf::LineScan counted = tf::scan_lines(path, log_start, bound, 0, 0, charset);
        if (counted.bad) return counted;
        adjust_bounds(counted.count, begin, end);
        return tf::scan_lines(path, log_start, bound, begin, end, charset);
    });
    tf::LineScan scan = co_await job;
    if (scan.bad) raise_bad_text(*scan.bad, encoding);
    co_return page_answer(nb::int_(scan.count), decode(scan.page, encoding, errors));
}

void init(nb::handle self, nb::handle dir) {
    self.attr("dir") = core::py::global(module, "pathlib").attr("Path")(dir);
}

}  // namespace

void define_file_handler() {
    core::ClassBuilder b(module, "FileHandler", {},
                         "One directory served to the log viewer: listing and paged reading.");
    b.def("__init__", "self, _dir", init);
    b.def_async("listdir", "self, folder=None, _depth=0, _parent_id=0", listdir,
                "The whole tree below `folder` as a flat pre-order list of entry records.");
    b.def_async("read_file", "self, filename, read_lines=False", read_file,
                "One file of the directory, whole, when its type is text.");
    b.def_async("read_bytes", "self, logfile, log_start=0, log_size=-1, offset=0, limit=0, errors='strict'", read_bytes,
                "A page of a byte slice of `logfile`; `errors` is the decoding error handler.");
    b.def_async("read_lines", "self, logfile, offset=None, limit=None, log_start=0, log_size=-1, errors='strict'",
                read_lines,
                "A page of the lines of a byte slice of `logfile`; `errors` is the decoding error handler.");
    b.finish();
}

}  // namespace vyrex::archive
