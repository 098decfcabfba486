#include "log/commands/parser/yaml_reader/fast_json.hpp"

#include "core/module.hpp"
#include "core/py.hpp"

#ifdef VYREX_HAVE_SIMDJSON

#include "log/commands/parser/yaml_reader/names.hpp"
#include "log/commands/parser/yaml_reader/record.hpp"
#include "log/commands/parser/yaml_reader/walk.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyrex::yaml_reader {

using namespace core::py;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace {

// ---- what the module had when it was built ------------------------------------

struct AsBuilt {
    core::Kept module, reader_class, json, load, loads, decoder, decode, raw_decode, scan_once, open, fast_reads;
    // The reader's own steps: get_json_data, _parse_job_info, _parse_job_summary, _parse_job.
    std::array<core::Kept, 4> methods;
    std::array<core::Kept, 4> method_names;
};
AsBuilt as_built;

nb::object attr(nb::handle obj, const char* name) {
    return check(PyObject_GetAttrString(obj.ptr(), name));
}

// Whether the current error is one of the answers the questions below may
// get (an attribute that is not there, an encoding not known): the usual
// way then asks its own. An interrupt, an exit or a failed allocation is no
// such answer, wherever it comes from.
bool answers_a_question() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Drops the current error when it answers a question, else raises it.
void drop_answer() {
    if (!answers_a_question()) raise_current();
    PyErr_Clear();
}

bool same(nb::handle obj, const char* name, nb::handle expected) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        drop_answer();
        return false;
    }
    bool result = value == expected.ptr();
    Py_DECREF(value);
    return result;
}

// json.load(f) of the module is the interpreter's own, down to the decoder it uses.
bool json_as_built() {
    nb::object json = nb::steal(PyObject_GetAttrString(as_built.module.ptr(), "json"));
    if (!json.is_valid()) {
        drop_answer();
        return false;
    }
    if (!same(json, "load", as_built.load)) return false;
    nb::handle real = as_built.json;  // the module json.load reads its globals from
    if (!same(real, "loads", as_built.loads) || !same(real, "_default_decoder", as_built.decoder)) return false;
    nb::handle decoder_type = reinterpret_cast<PyObject*>(Py_TYPE(as_built.decoder.ptr()));
    return same(decoder_type, "decode", as_built.decode) && same(decoder_type, "raw_decode", as_built.raw_decode) &&
           same(as_built.decoder, "scan_once", as_built.scan_once);
}

// open(path) decodes as UTF-8.
bool text_is_utf8() {
    nb::object builtins_open = nb::steal(PyObject_GetAttrString(core::py::import("builtins").ptr(), "open"));
    if (!builtins_open.is_valid()) {
        drop_answer();
        return false;
    }
    if (!builtins_open.is(as_built.open)) return false;
    nb::object encoding = core::py::import_attr("io", "text_encoding")(nb::none());
    if (nb::str(encoding).equal(core::py::text("locale"))) encoding = core::py::import_attr("locale", "getencoding")();
    nb::object info = core::py::import_attr("codecs", "lookup")(encoding);
    return nb::str(attr(info, "name")).equal(core::py::text("utf-8"));
}

// The reader is a YamlResultParser whose loading steps are the module's own.
bool reader_as_built(nb::handle reader) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr())) != as_built.reader_class.ptr()) return false;
    nb::object own = nb::steal(PyObject_GenericGetDict(reader.ptr(), nullptr));
    if (!own.is_valid()) {
        drop_answer();
        return false;
    }
    nb::handle cls = as_built.reader_class;
    for (size_t i = 0; i < as_built.methods.size(); ++i) {
        PyObject* found = PyObject_GetAttr(cls.ptr(), as_built.method_names[i].ptr());
        if (found)
            Py_DECREF(found);  // the class keeps it
        else
            drop_answer();
        if (found != as_built.methods[i].ptr()) return false;
        int shadowed = PyDict_Contains(own.ptr(), as_built.method_names[i].ptr());
        if (shadowed < 0) drop_answer();
        if (shadowed != 0) return false;
    }
    return true;
}

// ---- the document -------------------------------------------------------------------

// The keys the walk reads, of every kind of element.
enum Key : uint8_t {
    k_tasks,
    k_plugins,
    k_pre,
    k_post,
    k_id,
    k_name,
    k_type,
    k_testscript,
    k_starttime,
    k_stoptime,
    k_runtime,
    k_script_type,
    k_logfile,
    k_result,
    k_description,
    k_fullid,
    k_testscript_hash,
    k_params,
    k_extra,
    k_xref,
    k_summary,
    k_pluginsummary,
    k_sections,
    k_processors,
    k_logs,
    k_details,
    k_testcase_type,
    k_value,
    k_reason,
    k_data,
    k_file,
    k_begin,
    k_size,
    k_line,
    k_source_hash,
    k_git,
    key_count
};

constexpr const char* key_texts[key_count] = {"tasks",
                                              "plugins",
                                              "pre",
                                              "post",
                                              "id",
                                              "name",
                                              "type",
                                              "testscript",
                                              "starttime",
                                              "stoptime",
                                              "runtime",
                                              "script_type",
                                              "logfile",
                                              "result",
                                              "description",
                                              "fullid",
                                              "testscript_hash",
                                              "params",
                                              "extra",
                                              "xref",
                                              "summary",
                                              "pluginsummary",
                                              "sections",
                                              "processors",
                                              "logs",
                                              "details",
                                              "testcase_type",
                                              "value",
                                              "reason",
                                              "data",
                                              "file",
                                              "begin",
                                              "size",
                                              "line",
                                              "source_hash",
                                              "git"};

constexpr int no_key = -1;

// The keys by length: a document key is compared with the few of its length.
struct KeysByLength {
    static constexpr size_t longest = 15;
    std::array<std::vector<std::pair<std::string_view, int>>, longest + 1> of;
    KeysByLength() {
        for (int i = 0; i < key_count; ++i) {
            std::string_view text = key_texts[i];
            of[text.size()].emplace_back(text, i);
        }
    }
};

int key_of(std::string_view text) {
    static const KeysByLength* keys = new KeysByLength();  // kept for the life of the process
    if (text.empty() || text.size() > KeysByLength::longest) return no_key;
    for (const auto& [candidate, key] : keys->of[text.size()])
        if (candidate[0] == text[0] && std::memcmp(candidate.data(), text.data(), text.size()) == 0) return key;
    return no_key;
}

struct NotEligible {};

[[noreturn]] void not_eligible() {
    throw NotEligible{};
}

// The Python objects made of the values of one element and of the objects
// below it, one per value (see FastJson::State::value_at).
struct Made {
    std::array<nb::object, key_count> values;
    std::array<std::unique_ptr<Made>, key_count> below;
};

// The values of the keys the walk reads in one object. A key given twice
// among them is left to the usual way, which keeps the last value.
class DocFields {
public:
    DocFields() = default;  // an element without any of them
    // `made`: where the Python objects of its values are kept, if anywhere.
    explicit DocFields(element e, Made* made = nullptr) : made_(made) {
        object o;
        if (e.get_object().get(o)) not_eligible();
        for (auto field : o) {
            int key = key_of(field.key);
            if (key == no_key) continue;
            if (present_ & (uint64_t(1) << key)) not_eligible();
            present_ |= uint64_t(1) << key;
            std::memcpy(&values_[key], &field.value, sizeof(element));
        }
    }
    bool has(Key key) const { return present_ & (uint64_t(1) << key); }
    element operator[](Key key) const {
        element e;
        std::memcpy(&e, &values_[key], sizeof(element));
        return e;
    }

    Made* made() const { return made_; }

private:
    Made* made_ = nullptr;
    // Only the slots of present keys are ever written or read.
    struct Slot {
        alignas(element) unsigned char bytes[sizeof(element)];
    };
    static_assert(std::is_trivially_copyable_v<element>);
    uint64_t present_ = 0;
    std::array<Slot, key_count> values_;
};

static_assert(key_count <= 64);

bool truthy(element e) {
    switch (e.type()) {
        case element_type::NULL_VALUE:
            return false;
        case element_type::BOOL:
            return bool(e.get_bool().value_unsafe());
        case element_type::INT64:
            return e.get_int64().value_unsafe() != 0;
        case element_type::UINT64:
            return e.get_uint64().value_unsafe() != 0;
        case element_type::DOUBLE:
            return e.get_double().value_unsafe() != 0.0;
        case element_type::STRING:
            return !e.get_string().value_unsafe().empty();
        case element_type::ARRAY: {
            array a = e.get_array().value_unsafe();
            return a.begin() != a.end();
        }
        case element_type::OBJECT: {
            object o = e.get_object().value_unsafe();
            return o.begin() != o.end();
        }
    }
    return false;
}

bool is_object(element e) {
    return e.type() == element_type::OBJECT;
}

bool is_text(element e) {
    return e.type() == element_type::STRING;
}

bool is_number(element e) {
    switch (e.type()) {
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
        case element_type::BOOL:
            return true;
        default:
            return false;
    }
}

// The checks below send a document the usual way before the walk's Python
// operations could fail on it, so that an exception from those operations
// is never the document's: whatever is raised while the records are built
// (an interrupt, an exit, a failed allocation, the caller's own code) goes
// on out of parse() as the usual way raises it.

// Whether `_parse_summary` counts `e` without a failure: a mapping whose
// `total` (when given) and `skipped` are numbers, and when no `total` is
// given, every count but `success_rate` (they are added up).
bool summary_countable(element e) {
    object o;
    if (e.get_object().get(o)) return false;
    bool has_total = false;
    for (auto field : o) has_total = has_total || field.key == "total";
    for (auto field : o) {
        bool counted = has_total ? field.key == "total" || field.key == "skipped" : field.key != "success_rate";
        if (counted && !is_number(field.value)) return false;
    }
    return true;
}

// Whether a processor's rewrite reads `e` without a failure: its `type` (when
// given) is a text, and its `logs`, when a mapping with entries, names a `file`.
bool processor_rewritable(element e) {
    object o = e.get_object().value_unsafe();
    element type, logs;
    bool has_type = false, has_logs = false;
    for (auto field : o) {  // json.load keeps the last of repeated keys
        if (field.key == "type") {
            type = field.value;
            has_type = true;
        } else if (field.key == "logs") {
            logs = field.value;
            has_logs = true;
        }
    }
    if (has_type && !is_text(type)) return false;
    if (!has_logs || !is_object(logs) || !truthy(logs)) return true;
    object log = logs.get_object().value_unsafe();
    for (auto field : log)
        if (field.key == "file") return true;
    return false;
}

nb::object text(std::string_view s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// The whole file, read into memory of its own and followed by the zeroed
// padding the parser reads past the end. Read, not mapped: the records are
// built from it for a while, and a mapped file that someone shortens in the
// meantime (a second extraction into the same directory) would take the
// process down on the next page touched.
class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<unsigned long long>(st.st_size) < (1ull << 32)) {
            size_ = static_cast<size_t>(st.st_size);
            size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            total_ = (size_ + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
            void* area = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (area != MAP_FAILED) {
                if (read_all(fd, static_cast<uint8_t*>(area), size_))
                    data_ = static_cast<const uint8_t*>(area);
                else
                    munmap(area, total_);  // shorter than it said: the usual way reads what is there
            }
        }
        ::close(fd);
    }
    ~FileBytes() {
        if (data_) munmap(const_cast<uint8_t*>(data_), total_);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return total_; }

    // Hands the whole pages before `offset` back to the system: the walk is
    // past them and nothing reads them again.
    void release_before(size_t offset) {
        size_t end = std::min(offset, size_) / page() * page();
        if (!data_ || end <= released_) return;
        madvise(const_cast<uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
        released_ = end;
    }

    // Hands back the whole pages of bytes [begin, end) that nothing reads
    // again (a part parsed into a tree of its own, which keeps no pointer
    // into the file). From any thread: it changes no state of this object;
    // a page read again afterwards reads as zeros, which only the padding
    // past a parsed part may do.
    void forget(size_t begin, size_t end) const {
        if (!data_) return;
        end = std::min(end, size_);
        size_t first = (begin + page() - 1) / page() * page(), last = end / page() * page();
        if (first < last) madvise(const_cast<uint8_t*>(data_) + first, last - first, MADV_DONTNEED);
    }

private:
    static size_t page() {
        static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return size;
    }

    static bool read_all(int fd, uint8_t* to, size_t size) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, to + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0, total_ = 0, released_ = 0;
};

// Where one value lies in the file.
struct Slice {
    size_t offset, size;
};

// Tasks parsed together: a task of its own, or neighbours small enough to
// share one parse, so that small tasks pay neither a parse nor a hand-off
// each. Such neighbours are parsed as one list, copied between brackets: the
// bytes between them are the list's own separators, which the outline
// checked.
struct Batch {
    size_t count;  // tasks
    Slice bytes;   // from the first one's start to the last one's end
};
constexpr size_t batch_bytes = 128 * 1024;

std::vector<Batch> batches_of(const std::vector<Slice>& tasks) {
    std::vector<Batch> batches;
    for (size_t i = 0; i < tasks.size(); ++i) {
        size_t end = tasks[i].offset + tasks[i].size;
        if (!batches.empty() && end - batches.back().bytes.offset <= batch_bytes) {
            Batch& last = batches.back();
            ++last.count;
            last.bytes.size = end - last.bytes.offset;
        } else {
            batches.push_back({1, tasks[i]});
        }
    }
    return batches;
}

// What one batch is parsed with: a task alone is parsed where it lies; a list
// of tasks in a copy of its own. A task lies three levels down (the top
// object, the report, the list) and the copied list two, so the nesting
// limits stay those of the whole document.
struct TaskTrees {
    simdjson::dom::parser alone, listed;
    std::unique_ptr<uint8_t[]> text;

    bool allocate(const std::vector<Batch>& batches, size_t max_depth) {
        size_t largest_alone = 0, largest_list = 0;
        for (const Batch& b : batches) {
            size_t& largest = b.count == 1 ? largest_alone : largest_list;
            largest = std::max(largest, b.bytes.size);
        }
        if (largest_alone && alone.allocate(largest_alone, max_depth - 3)) return false;
        if (largest_list) {
            if (listed.allocate(largest_list + 2, max_depth - 2)) return false;
            text = std::make_unique<uint8_t[]>(largest_list + 2 + simdjson::SIMDJSON_PADDING);
        }
        return true;
    }

    // Parses batch `b` into its tree; the batch's bytes in the file are then
    // handed back, as the tree holds copies of what it needs.
    simdjson::error_code parse(const FileBytes& file, const Batch& b, element& root) {
        simdjson::error_code error;
        if (b.count == 1) {
            error = alone.parse(file.data() + b.bytes.offset, b.bytes.size, false).get(root);
            forget_index(alone);
        } else {
            text[0] = '[';
            std::memcpy(text.get() + 1, file.data() + b.bytes.offset, b.bytes.size);
            text[b.bytes.size + 1] = ']';
            std::memset(text.get() + b.bytes.size + 2, 0, simdjson::SIMDJSON_PADDING);
            error = listed.parse(text.get(), b.bytes.size + 2, false).get(root);
        }
        file.forget(b.bytes.offset, b.bytes.offset + b.bytes.size);
        return error;
    }

private:
    // The index of a large task's structural characters is read by the parse
    // only: its pages go back to the system while the tree is walked (the
    // next parse writes it afresh).
    static void forget_index(simdjson::dom::parser& parser) {
        constexpr size_t large = 1 << 20;
        if (!parser.implementation) return;
        auto& impl = *parser.implementation;
        size_t bytes = size_t(impl.n_structural_indexes) * sizeof(uint32_t);
        if (bytes < large || !impl.structural_indexes) return;
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        uintptr_t begin = reinterpret_cast<uintptr_t>(impl.structural_indexes.get());
        uintptr_t first = (begin + page - 1) / page * page, last = (begin + bytes) / page * page;
        if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
};

// The batches parsed one ahead of the walk, in a thread of their own: while
// the walk builds the records of one batch (with the interpreter lock), the
// next is parsed into the other of two trees. The walk takes batch i with
// take(i) and hands its tree back with done(i); both go in order.
class TasksAhead {
public:
    TasksAhead(const FileBytes& file, const std::vector<Batch>& batches, std::array<TaskTrees, 2>& trees)
        : file_(file), batches_(batches), trees_(trees), thread_([this] { run(); }) {}
    ~TasksAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TasksAhead(const TasksAhead&) = delete;
    TasksAhead& operator=(const TasksAhead&) = delete;

    // The trees of the tasks of batch i, once parsed; false when it does not
    // parse. On the loop thread, with the interpreter lock: a batch not parsed
    // yet is waited for without it, a little at a time, and a signal's handler
    // runs in between (its exception ends the build).
    bool take(size_t i, std::vector<element>& tasks) {
        Slot& slot = slots_[i & 1];
        element root;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (slot.state == Slot::parsed) {
                    if (slot.error != simdjson::SUCCESS) return false;
                    root = slot.root;
                    break;
                }
            }
            core::py::without_gil([&] {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return slot.state == Slot::parsed; });
            });
            if (PyErr_CheckSignals() < 0) raise_current();
        }
        tasks.clear();
        if (batches_[i].count == 1) {
            tasks.push_back(root);
        } else {
            array list;
            if (root.get_array().get(list)) return false;
            for (element task : list) tasks.push_back(task);
        }
        return tasks.size() == batches_[i].count;
    }

    // The walk is through with batch i: its tree may take batch i + 2.
    void done(size_t i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[i & 1].state = Slot::free;
        }
        changed_.notify_all();
    }

private:
    struct Slot {
        enum { free, parsed } state = free;
        simdjson::error_code error = simdjson::SUCCESS;
        element root;
    };

    void run() {
        for (size_t i = 0; i < batches_.size(); ++i) {
            Slot& slot = slots_[i & 1];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || slot.state == Slot::free; });
                if (stop_) return;
            }
            element root;
            simdjson::error_code error = trees_[i & 1].parse(file_, batches_[i], root);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.root = root;
                slot.error = error;
                slot.state = Slot::parsed;
            }
            changed_.notify_all();
            if (error) return;  // the walk stops there
        }
    }

    const FileBytes& file_;
    const std::vector<Batch>& batches_;
    std::array<TaskTrees, 2>& trees_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, 2> slots_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything else is there
};

// What the trees would weigh, told from the text before anything is built.
// The usual read holds the document's Python objects until the records are
// complete; the direct read makes only those the records keep, and holds
// the trees instead: the tree of the document less its tasks for the whole
// build, and two batches' trees (and the index of the one being parsed) at a
// time. A tree costs a tape word per value (two per number, two per list or
// mapping) and a copy of each text; runs of small numbers or of small
// mappings, which the records keep whole, weigh more there than as Python
// objects. So the document goes the direct way only when
// - the trees it holds while it builds records are no heavier than the lists
//   and mappings the usual read makes and no record keeps (the task and
//   section mappings, say) and a quarter of the text, which the usual read
//   holds beside its objects while it loads them (and whose texts and
//   numbers it makes once per place, where the direct read shares recurring
//   ones);
// - the trees and the index it holds while it parses, before the records of
//   the tasks parsed are made, are no heavier than that and the texts and
//   numbers the usual read makes besides.
//
// Told by one pass over the bytes that allocates nothing of the file's size:
// a parser's buffers, once freed, would move the C library's threshold for
// mapping large blocks, and the usual read that follows a refusal would then
// keep the file's text resident twice over.
struct Weight {
    uint64_t tree = 0;         // tape and copied texts
    uint64_t unkept = 0;       // the usual read's lists and mappings that no record keeps
    uint64_t values = 0;       // the usual read's texts and numbers
    uint64_t structurals = 0;  // index entries while it is parsed

    void add(const Weight& w) {
        tree += w.tree;
        unkept += w.unkept;
        values += w.values;
        structurals += w.structurals;
    }
};

constexpr uint64_t weight_allowance = 64 * 1024;

// The least CPython's json.load spends on a list or mapping of `count` items.
uint64_t container_cost(bool mapping, uint64_t count) {
    if (!mapping) return 56 + 8 * count;
    return count == 0 ? 64 : 160 + 24 * count;
}

// ... on a number written as `text`: the small integers are shared.
uint64_t number_cost(std::string_view text) {
    if (text.find_first_of(".eE") != std::string_view::npos) return 24;
    std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
    if (digits.size() > 3) return 32;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return (text.starts_with('-') ? value <= 5 : value <= 256) ? 0 : 32;
}

// ... on a text of `raw` bytes (at least one each).
uint64_t text_cost(size_t raw) {
    return 49 + raw;
}

// Values the records hold as the document gives them: a step's params and
// extra, a section's details, a result's data, a git reference, a processor.
bool kept_whole(std::string_view key) {
    return key == "params" || key == "extra" || key == "details" || key == "data" || key == "git" ||
           key == "processors";
}

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A key as json.load reads it, for the few plain ones the weighing looks for:
// an escape of an ASCII character is undone, anything else left as it is
// (it then matches none of them).
std::string_view plain_key(std::string_view raw, std::array<char, 16>& buffer) {
    if (raw.find('\\') == std::string_view::npos) return raw;
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            char e = raw[++i];
            if (e == 'u' && i + 4 < raw.size()) {
                int value = 0;
                for (size_t j = 1; j <= 4; ++j) {
                    int d = hex_digit(static_cast<uint8_t>(raw[i + j]));
                    value = d < 0 ? 0x100 : value * 16 + d;
                }
                if (value >= 0x80) return raw;
                c = static_cast<char>(value);
                i += 4;
            } else {
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
            }
        }
        if (n == buffer.size()) return raw;
        buffer[n++] = c;
    }
    return {buffer.data(), n};
}

// The weights of the document less its tasks and of the largest pair of
// neighbouring batches, with the tasks' places as the outline will find
// them (their count and the sum of their offsets, to check that).
class Weighing {
public:
    Weighing(const uint8_t* data, size_t size, size_t max_depth) : data_(data), size_(size), max_depth_(max_depth) {
        open_.reserve(max_depth + 1);
    }

    // False when the text is not one the outline takes.
    bool run() {
        size_t p = 0;
        while (p < size_) {
            uint8_t c = data_[p];
            switch (c) {
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    ++p;
                    continue;
                case '{':
                case '[':
                    if (open_.size() >= max_depth_) return false;
                    opens(c == '{', p);
                    ++p;
                    break;
                case '}':
                case ']':
                    if (open_.empty()) return false;
                    closes(p);
                    ++p;
                    break;
                case ':':
                    count(1);
                    ++p;
                    break;
                case ',':
                    count(1);
                    expect_key_ = !open_.empty() && open_.back().mapping;
                    ++p;
                    break;
                case '"': {
                    size_t end = string_end(p);
                    if (end == size_) return false;
                    string(p, end);
                    p = end + 1;
                    break;
                }
                default: {
                    bool number = c == '-' || (c >= '0' && c <= '9');
                    size_t start = p++;
                    while (p < size_ && !is_boundary(data_[p])) ++p;
                    weight().tree += number ? 16 : 8;
                    if (number)
                        weight().values += number_cost({reinterpret_cast<const char*>(data_) + start, p - start});
                    count(1);
                    value_starts();
                }
            }
        }
        batch_done();
        return open_.empty();
    }

    bool light_enough() const {
        uint64_t aside = tasks_.unkept + outline_.unkept + size_ / 4 + weight_allowance;
        uint64_t parsing = std::max(outline_.tree + 4 * outline_.structurals, outline_.tree + heaviest_parse_);
        return outline_.tree + heaviest_build_ <= aside && parsing <= aside + tasks_.values + outline_.values;
    }

    size_t tasks = 0;
    uint64_t places = 0;  // the sum of the tasks' offsets

private:
    struct Open {
        bool mapping, kept, report, tasks;
        uint64_t count;
    };

    static bool is_boundary(uint8_t c) {
        return c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\n' || c == '\t' || c == '\r' ||
               c == '"' || c == '{' || c == '[';
    }

    // Where the closing quote of the text at `p` is, or the end of the file.
    size_t string_end(size_t p) const {
        for (size_t at = p + 1;;) {
            const void* quote = std::memchr(data_ + at, '"', size_ - at);
            if (!quote) return size_;
            size_t q = static_cast<size_t>(static_cast<const uint8_t*>(quote) - data_);
            size_t slashes = 0;
            while (q - slashes > p + 1 && data_[q - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return q;
            at = q + 1;
        }
    }

    Weight& weight() { return in_task_ ? task_ : outline_; }
    void count(uint64_t n) { weight().structurals += n; }

    // Where the value that starts here belongs: counted in its list, kept or not.
    void value_starts() {
        kept_ = report_ = false;
        if (open_.empty()) return;
        Open& o = open_.back();
        if (!o.mapping) {
            ++o.count;
            kept_ = o.kept;
        } else {
            kept_ = next_kept_;
            report_ = next_report_;
        }
    }

    void opens(bool mapping, size_t p) {
        bool a_task = mapping && !in_task_ && !open_.empty() && open_.back().tasks;
        value_starts();
        bool task_list = !mapping && next_tasks_ && !open_.empty() && open_.back().mapping;
        if (a_task) {
            in_task_ = true;
            task_depth_ = open_.size();
            task_start_ = p;
            kept_ = false;
        }
        weight().tree += 8;
        count(1);
        open_.push_back({mapping, kept_, report_, task_list, 0});
        expect_key_ = mapping;
    }

    void closes(size_t p) {
        weight().tree += 8;
        count(1);
        Open o = open_.back();
        open_.pop_back();
        if (!o.kept) weight().unkept += container_cost(o.mapping, o.count);
        expect_key_ = false;
        if (in_task_ && open_.size() == task_depth_) task_ends(p + 1);
    }

    void string(size_t p, size_t end) {
        std::string_view raw(reinterpret_cast<const char*>(data_) + p + 1, end - p - 1);
        weight().tree += 8 + 5 + raw.size();
        count(1);
        if (!expect_key_ || open_.empty()) {
            weight().values += text_cost(raw.size());  // keys are made once per document
            value_starts();
            return;
        }
        std::array<char, 16> buffer;
        std::string_view key = plain_key(raw, buffer);
        Open& o = open_.back();
        ++o.count;
        next_kept_ = o.kept || kept_whole(key) || (o.report && key != "plugins" && key != "tasks");
        next_report_ = open_.size() == 1 && key == "report";
        next_tasks_ = o.report && key == "tasks";
        if (next_report_) forget_tasks();  // the last report counts
        expect_key_ = false;
    }

    // Tasks of an earlier report are part of the document less the tasks.
    void forget_tasks() {
        batch_done();
        outline_.add(tasks_);
        tasks_ = Weight();
        heaviest_build_ = heaviest_parse_ = previous_ = 0;
        tasks = 0;
        places = 0;
        batch_start_ = 0;
        batch_ = Weight();
        in_batch_ = false;
    }

    // A task ends at `end`: it joins the batch before it when they fit
    // together (as batches_of groups them), else that batch is complete.
    void task_ends(size_t end) {
        in_task_ = false;
        ++tasks;
        places += task_start_;
        if (in_batch_ && end - batch_start_ > batch_bytes) batch_done();
        if (!in_batch_) {
            in_batch_ = true;
            batch_start_ = task_start_;
        }
        batch_.add(task_);
        task_ = Weight();
    }

    void batch_done() {
        if (!in_batch_) return;
        // While a batch is parsed, the one before it is being made into records.
        heaviest_build_ = std::max(heaviest_build_, previous_ + batch_.tree);
        heaviest_parse_ = std::max(heaviest_parse_, previous_ + batch_.tree + 4 * batch_.structurals);
        previous_ = batch_.tree;
        tasks_.add(batch_);
        batch_ = Weight();
        in_batch_ = false;
    }

    const uint8_t* data_;
    size_t size_, max_depth_;
    std::vector<Open> open_;
    bool expect_key_ = false, next_kept_ = false, next_report_ = false, next_tasks_ = false;
    bool kept_ = false, report_ = false;
    Weight outline_, task_, batch_, tasks_;  // tasks_: the batches so far
    bool in_task_ = false, in_batch_ = false;
    size_t task_depth_ = 0, task_start_ = 0, batch_start_ = 0;
    uint64_t heaviest_build_ = 0, heaviest_parse_ = 0, previous_ = 0;
};

// The outline of the document, found in one light pass over its bytes: the
// byte range of every element of report["tasks"]. The pass checks the
// encoding of the whole file and the separators between the tasks; all else
// (every task, and the document with its tasks cut out) is parsed in full
// afterwards, so that together nothing escapes the checks a parse of the
// whole document makes. False when the outline is not the usual one: no
// "report" object, a "tasks" key given twice in it, "tasks" not an array of
// objects.
bool outline(const FileBytes& file, size_t max_depth, std::vector<Slice>& tasks) {
    namespace od = simdjson::ondemand;
    od::parser scan;
    if (scan.allocate(file.size(), max_depth)) return false;
    od::document doc;
    if (scan.iterate(file.data(), file.size(), file.capacity()).get(doc)) return false;
    od::object top;
    if (doc.get_object().get(top)) return false;
    // json.load keeps the last of repeated "report" keys: so does the walk.
    bool report_is_object = false;
    for (auto top_field : top) {
        od::field field;
        std::string_view key;
        if (std::move(top_field).get(field) || field.unescaped_key().get(key)) return false;
        if (key != "report") continue;
        tasks.clear();
        od::json_type type;
        if (field.value().type().get(type)) return false;
        report_is_object = type == od::json_type::object;
        if (!report_is_object) continue;
        od::object report;
        if (field.value().get_object().get(report)) return false;
        int lists = 0;
        for (auto report_field : report) {
            od::field entry;
            if (std::move(report_field).get(entry) || entry.unescaped_key().get(key)) return false;
            if (key != "tasks") continue;
            od::array list;
            if (++lists > 1 || entry.value().get_array().get(list)) return false;
            for (auto element_result : list) {
                od::value item;
                od::object task;
                std::string_view raw;
                if (std::move(element_result).get(item) || item.get_object().get(task) || task.raw_json().get(raw))
                    return false;
                tasks.push_back(
                    {static_cast<size_t>(reinterpret_cast<const uint8_t*>(raw.data()) - file.data()), raw.size()});
            }
        }
    }
    return report_is_object;
}

// A record the walk made, with what its children read of it.
struct Parent {
    nb::object record, parents, number, id, fullid;
};

}  // namespace

struct FastJson::State {
    std::string path;
    size_t max_depth = 0;
    std::unique_ptr<FileBytes> file;
    // The document with the elements of report["tasks"] cut out, and its tree.
    simdjson::padded_string outline_text;
    simdjson::dom::parser parser;
    element root;
    // Each task is parsed on its own or with small neighbours, one batch
    // ahead of the walk, into one of two trees.
    std::vector<Batch> batches;
    std::array<TaskTrees, 2> task_trees;
    bool parsed = false;

    // the build
    // Document keys as texts, one object per text. The map owns its key
    // bytes: the tree they came from shrinks while the walk goes on.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, nb::object, KeyHash, std::equal_to<>> keys;
    std::optional<SequenceCounter> counter;
    nb::object os_path;

    // A signal's handler runs only where the interpreter checks for it: the
    // build, which runs long stretches of its own code, checks every so many
    // values and records, and ends with the handler's exception.
    uint32_t steps = 0;
    void step() {
        if ((++steps & 0xFFF) == 0 && PyErr_CheckSignals() < 0) raise_current();
    }

    // Texts that recur (result words, log file names, descriptions) share one
    // object: a small cache of the last short ASCII text seen per hash slot.
    // A text is immutable, so the records cannot tell; they only get smaller.
    struct Recent {
        size_t hash = 0;
        nb::object text;
    };
    static constexpr size_t recent_slots = 4096;
    std::vector<Recent> recent = std::vector<Recent>(recent_slots);

    nb::object text_value(std::string_view s) {
        if (s.size() > 64) return text(s);
        size_t hash = std::hash<std::string_view>{}(s);
        Recent& slot = recent[hash % recent_slots];
        if (slot.text.is_valid() && slot.hash == hash &&
            static_cast<size_t>(PyUnicode_GET_LENGTH(slot.text.ptr())) == s.size() &&
            std::memcmp(PyUnicode_1BYTE_DATA(slot.text.ptr()), s.data(), s.size()) == 0)
            return slot.text;
        nb::object made = text(s);
        if (PyUnicode_IS_ASCII(made.ptr())) {
            slot.hash = hash;
            slot.text = made;
        }
        return made;
    }

    // Numbers that recur (run times, sizes, line numbers) share one object
    // the same way, matched by their exact bits.
    struct RecentNumber {
        uint64_t bits = 0;
        nb::object number;
    };
    static constexpr size_t number_slots = 1024;
    std::vector<RecentNumber> recent_ints = std::vector<RecentNumber>(number_slots);
    std::vector<RecentNumber> recent_floats = std::vector<RecentNumber>(number_slots);

    template <typename Make>
    static nb::object shared_number(std::vector<RecentNumber>& slots, uint64_t bits, Make make) {
        RecentNumber& slot = slots[(bits * 0x9E3779B97F4A7C15ull) >> 54];
        if (slot.number.is_valid() && slot.bits == bits) return slot.number;
        nb::object made = check(make());
        slot.bits = bits;
        slot.number = made;
        return made;
    }

    nb::object int_value(int64_t v) {
        if (v >= -5 && v <= 256) return check(PyLong_FromLongLong(v));  // the interpreter shares these itself
        return shared_number(recent_ints, static_cast<uint64_t>(v), [v] { return PyLong_FromLongLong(v); });
    }

    nb::object float_value(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return shared_number(recent_floats, bits, [v] { return PyFloat_FromDouble(v); });
    }

    nb::object key_text(std::string_view s) {
        auto found = keys.find(s);
        if (found != keys.end()) return found->second;
        nb::object k = text(s);
        keys.emplace(std::string(s), k);
        return k;
    }

    // The Python value json.load gives for `e`.
    nb::object value(element e) {
        step();
        switch (e.type()) {
            case element_type::NULL_VALUE:
                return nb::none();
            case element_type::BOOL:
                return nb::borrow(e.get_bool().value_unsafe() ? Py_True : Py_False);
            case element_type::INT64:
                return int_value(e.get_int64().value_unsafe());
            case element_type::UINT64:
                return check(PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe()));
            case element_type::DOUBLE:
                return float_value(e.get_double().value_unsafe());
            case element_type::STRING:
                return text_value(e.get_string().value_unsafe());
            case element_type::ARRAY: {
                array a = e.get_array().value_unsafe();
                size_t n = a.size();
                if (n >= 0xFFFFFF) {  // the count saturates there
                    n = 0;
                    for (auto it = a.begin(); it != a.end(); ++it) ++n;
                }
                nb::object list = check(PyList_New(static_cast<Py_ssize_t>(n)));
                Py_ssize_t i = 0;
                for (element item : a) PyList_SET_ITEM(list.ptr(), i++, value(item).release().ptr());
                return list;
            }
            case element_type::OBJECT: {
                // Pair by pair, as json.load fills its dicts: a repeated key keeps
                // its first place and its last value.
                nb::object dict = new_dict();
                object o = e.get_object().value_unsafe();
                for (auto field : o)
                    if (PyDict_SetItem(dict.ptr(), key_text(field.key).ptr(), value(field.value).ptr()) < 0)
                        raise_current();
                return dict;
            }
        }
        not_eligible();
    }

    // f[key] as a Python object. The records of one task or plug-in read
    // some of its values more than once (its meta and its record, and the
    // record of its own body when its kind gives it one), where json.load's
    // document hands them one object for each value, so that changing a
    // value's container shows in every record that holds it. Such values
    // are made once, into the element's `Made`; the walk keeps one while
    // it builds a task or a plug-in. Everything below them (sections,
    // processors) is read once, and needs none.
    nb::object value_at(const DocFields& f, Key key) {
        if (!f.made()) return value(f[key]);
        return kept_value(f, key);
    }
    [[gnu::noinline]] nb::object kept_value(const DocFields& f, Key key) {
        nb::object& kept = f.made()->values[key];
        if (!kept.is_valid()) kept = value(f[key]);
        return kept;
    }

    // element.get(key, fallback) / element[key], as Python objects.
    nb::object get(const DocFields& f, Key key, nb::handle fallback = nb::handle()) {
        if (f.has(key)) return value_at(f, key);
        return fallback ? nb::borrow(fallback) : nb::none();
    }
    element item(const DocFields& f, Key key) {
        if (!f.has(key)) not_eligible();  // KeyError the usual way
        return f[key];
    }
    nb::object item_value(const DocFields& f, Key key) {
        item(f, key);
        return value_at(f, key);
    }

    // The fields of element[key] when present (an object), else of nothing;
    // their objects are kept where the element's are.
    static DocFields sub_fields(const DocFields& f, Key key) {
        if (!f.has(key)) return DocFields();
        return DocFields(f[key], f.made() ? made_below(*f.made(), key) : nullptr);  // not an object: the usual way
    }
    [[gnu::noinline]] static Made* made_below(Made& made, Key key) {
        std::unique_ptr<Made>& kept = made.below[key];
        if (!kept) kept = std::make_unique<Made>();
        return kept.get();
    }

    // `_process_datetime` of element[key].
    nb::object datetime_of(const DocFields& f, Key key) {
        element e = item(f, key);
        if (e.type() == element_type::STRING) {
            std::string_view s = e.get_string().value_unsafe();
            // An ASCII date and time with a blank: the text with its first blank made "T".
            if (s.size() >= 11) {
                bool ascii = true;
                for (size_t i = 0; i < 11; ++i) ascii = ascii && static_cast<unsigned char>(s[i]) < 0x80;
                if (ascii && s[10] == ' ') {
                    nb::object out = text(s);
                    size_t blank = s.find(' ');
                    if (PyUnicode_WriteChar(out.ptr(), static_cast<Py_ssize_t>(blank), 'T') < 0) raise_current();
                    return out;
                }
            }
        }
        return process_datetime(value_at(f, key));
    }

    // The next number of the reader's counter, which the first record reads.
    nb::object next_number() {
        step();
        nb::object number = counter->next();
        // Numbers other than whole ones that are true (a counter set to
        // something else) are left to the usual way, whose records test
        // them for truth.
        if (!counter->native() && (!PyLong_CheckExact(number.ptr()) || !core::py::truthy(number))) not_eligible();
        return number;
    }

    nb::object number_text() const { return counter->text(); }

    // parent['parents'] + [parent['sequence_number']]
    static nb::object parents_below(const Parent* parent) {
        if (!parent) return new_list();
        Py_ssize_t n = PyList_GET_SIZE(parent->parents.ptr());
        nb::object out = check(PyList_New(n + 1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = PyList_GET_ITEM(parent->parents.ptr(), i);
            Py_INCREF(v);
            PyList_SET_ITEM(out.ptr(), i, v);
        }
        PyList_SET_ITEM(out.ptr(), n, nb::object(parent->number).release().ptr());
        return out;
    }

    // The text form of a result mapping's value, for task and plug-in records.
    void add_text_result(Record& r, const DocFields& f) {
        const Names& k = names();
        if (!f.has(k_result) || !is_object(f[k_result])) {
            r.add(k.result, nb::borrow(k.empty));
            return;
        }
        DocFields result = sub_fields(f, k_result);
        r.add(k.result, str(get(result, k_value, k.empty)));
        r.add(k.result_reason, get(result, k_reason));
        r.add(k.result_data, get(result, k_data));
    }

    // The lower-cased kind of an element: the text itself, or the usual way.
    nb::object kind_text(element e) {
        if (e.type() != element_type::STRING) not_eligible();
        return key_text(e.get_string().value_unsafe());  // a handful of words, many times each
    }

    // ---- tasks and job plug-ins ----

    // Appends the entries of the job to `scripts`.
    void job(const DocFields& report, nb::handle scripts) {
        const Names& k = names();
        DocFields plugins = sub_fields(report, k_plugins);
        for_each_object(plugins, k_pre, [&](element plugin) { append(scripts, job_plugin(plugin)); });
        // The tasks were cut out of the outline: each batch of them is parsed
        // now, its bytes handed back once parsed, and what lies between the
        // batches once the records before it are built, so that the file
        // does not stay while the records grow.
        if (report.has(k_tasks)) {
            array outlined;
            if (report[k_tasks].get_array().get(outlined) || outlined.begin() != outlined.end()) not_eligible();
            std::optional<TasksAhead> ahead;
            if (!batches.empty()) ahead.emplace(*file, batches, task_trees);
            std::vector<element> batch;
            for (size_t i = 0; i < batches.size(); ++i) {
                if (!ahead->take(i, batch)) not_eligible();
                for (element task : batch) {
                    Made made;
                    DocFields t(task, &made);
                    nb::object meta = script_info(t);
                    nb::object sections = script(t);
                    if (!summary_countable(item(t, k_summary))) not_eligible();
                    nb::object summary = summary_record(item_value(t, k_summary));
                    try {
                        if (equal(core::py::item(summary, k.total_tasks), k.zero) && t.has(k_pluginsummary))
                            summary = summary_record(value_at(t, k_pluginsummary));
                    } catch (nb::python_error& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                    nb::object entry = new_dict();
                    set_item(entry, k.meta, meta);
                    set_item(entry, k.sections, sections);
                    set_item(entry, k.summary, summary);
                    append(scripts, entry);
                }
                ahead->done(i);
                file->release_before(i + 1 < batches.size() ? batches[i + 1].bytes.offset : file->size());
            }
        } else if (!batches.empty()) {
            not_eligible();
        }
        for_each_object(plugins, k_post, [&](element plugin) { append(scripts, job_plugin(plugin)); });
    }

    // for element in f.get(key, []): fn(element), each one an object.
    template <typename Fn>
    void for_each_object(const DocFields& f, Key key, Fn&& fn) {
        if (!f.has(key)) return;
        array a;
        if (f[key].get_array().get(a)) not_eligible();
        for (element e : a) {
            if (!is_object(e)) not_eligible();
            fn(e);
        }
    }

    nb::object job_plugin(element plugin) {
        const Names& k = names();
        Made made;
        DocFields f(plugin, &made);
        nb::object meta = new_dict();
        set_item(meta, k.task_id, get(f, k_name, k.empty));
        set_item(meta, k.name, get(f, k_logfile, k.empty));
        set_item(meta, k.path, k.empty);
        nb::object entry = new_dict();
        set_item(entry, k.meta, meta);
        if (f.has(k_sections) && truthy(f[k_sections])) {
            nb::object sections = new_list();
            top_level_plugin(sections, f, nullptr);
            set_item(entry, k.sections, sections);
        }
        if (f.has(k_summary) && truthy(f[k_summary])) {
            if (!summary_countable(f[k_summary])) not_eligible();
            set_item(entry, k.summary, summary_record(value_at(f, k_summary)));
        }
        return entry;
    }

    nb::object script_info(const DocFields& t) {
        const Names& k = names();
        nb::object info = new_dict();
        set_item(info, k.task_id, item_value(t, k_id));
        // name.endswith(...) and os.path.dirname(testscript) take texts only.
        if (!is_text(item(t, k_name)) || (t.has(k_testscript) && !is_text(t[k_testscript]))) not_eligible();
        nb::object name = item_value(t, k_name);
        if (!core::py::truthy(call_method(name, k.endswith, k.dot_py))) name = add(name, k.dot_py);
        set_item(info, k.name, name);
        if (!os_path.is_valid()) os_path = core::py::getattr(module_attribute(k.os), k.path);
        set_item(info, k.path, call_method(os_path, k.dirname, get(t, k_testscript, k.empty)));
        return info;
    }

    nb::object script(const DocFields& t) {
        const Names& k = names();
        // The task's own kind decides, before anything is built, whether its
        // record is the parent of its body.
        nb::object type = kind_text(item(t, k_type));
        bool passes_through = passes_task_body(type);
        nb::object sections = new_list();
        Record r;
        r.add(k.start_time, t.has(k_starttime) ? datetime_of(t, k_starttime) : process_datetime(k.empty));
        r.add(k.stop_time, t.has(k_stoptime) ? datetime_of(t, k_stoptime) : process_datetime(k.empty));
        r.add(k.run_time, get(t, k_runtime, k.empty));
        nb::object name = item_value(t, k_name);
        r.add(k.section_name, name);
        nb::object section_id = t.has(k_id) ? value_at(t, k_id) : name;
        r.add(k.section_id, section_id);
        r.add(k.section_type, nb::borrow(k.testscript));
        if (t.has(k_script_type) && truthy(t[k_script_type])) r.add(k.testscript_type, value_at(t, k_script_type));
        r.add(k.log_file, get(t, k_logfile, k.empty));
        r.add(k.log_start, nb::borrow(k.zero));
        r.add(k.log_size, nb::borrow(k.minus_one));
        add_text_result(r, t);
        r.add(k.description, get(t, k_description, k.empty));
        r.add(k.parent_id, nb::none());
        nb::object parents = new_list();
        r.add(k.parents, parents);
        nb::object fullid = t.has(k_fullid) && truthy(t[k_fullid]) ? value_at(t, k_fullid) : section_id;
        r.add(k.fullid, fullid);
        r.add(k.source_file, get(t, k_testscript, k.empty));
        r.add(k.source_line, nb::borrow(k.zero));
        if (t.has(k_testscript_hash) && truthy(t[k_testscript_hash]))
            r.add(k.source_hash, value_at(t, k_testscript_hash));
        nb::object number = next_number();
        r.add(k.sequence_number, number);
        nb::object id = number_text();
        r.add(k.id, id);
        r.add(k.params, get(t, k_params));
        r.add(k.extra, get(t, k_extra));
        DocFields xref = sub_fields(t, k_xref);
        if (xref.has(k_git) && truthy(xref[k_git])) r.add(k.git_info, value_at(xref, k_git));
        if (passes_through) r.add(k.processors, new_dict());
        Parent task{r.build(), parents, number, id, fullid};
        append(sections, task.record);

        DocFields plugins = sub_fields(t, k_plugins);
        for_each_object(plugins, k_pre, [&](element plugin) {
            Made made;
            DocFields p(plugin, &made);
            top_level_plugin(sections, p, &task);
        });
        body(sections, t, type, passes_through, &task, true);
        for_each_object(plugins, k_post, [&](element plugin) {
            Made made;
            DocFields p(plugin, &made);
            top_level_plugin(sections, p, &task);
        });
        return sections;
    }

    bool passes_task_body(nb::handle type) {
        const Names& k = names();
        if (equal(type, k.task_word)) return true;
        nb::object kind = lowered(type);
        return equal(kind, k.prejobplugin) || equal(kind, k.postjobplugin) || equal(kind, k.standalone);
    }

    bool passes_plugin_walk(nb::handle type) {
        const Names& k = names();
        nb::object kind = lowered(type);
        return core::py::truthy(call_method(kind, k.endswith, k.plugin_word)) || equal(kind, k.standalone);
    }

    void top_level_plugin(nb::handle out, const DocFields& f, const Parent* parent) {
        const Names& k = names();
        Record r;
        r.add(k.start_time, datetime_of(f, k_starttime));
        r.add(k.stop_time, datetime_of(f, k_stoptime));
        r.add(k.run_time, item_value(f, k_runtime));
        nb::object name = item_value(f, k_name);
        r.add(k.section_name, name);
        nb::object section_id = f.has(k_id) ? value_at(f, k_id) : name;
        r.add(k.section_id, section_id);
        nb::object type = kind_text(item(f, k_type));
        r.add(k.section_type, lowered(type));
        r.add(k.log_file, get(f, k_logfile, k.empty));
        r.add(k.log_start, nb::borrow(k.zero));
        r.add(k.log_size, nb::borrow(k.minus_one));
        add_text_result(r, f);
        r.add(k.description, get(f, k_description, k.empty));
        nb::object parents = parents_below(parent);
        r.add(k.parents, parents);
        r.add(k.parent_id, parent ? parent->id : nb::none());
        nb::object fullid = f.has(k_fullid) && truthy(f[k_fullid]) ? value_at(f, k_fullid) : section_id;
        r.add(k.fullid, fullid);
        r.add(k.source_file, get(f, k_testscript, k.empty));
        r.add(k.source_line, nb::borrow(k.zero));
        nb::object number = next_number();
        r.add(k.sequence_number, number);
        r.add(k.steps, new_list());
        r.add(k.params, get(f, k_params));
        r.add(k.extra, get(f, k_extra));
        nb::object id = number_text();
        r.add(k.id, id);
        Parent plugin{r.build(), parents, number, id, fullid};
        append(out, plugin.record);
        if (f.has(k_sections) && truthy(f[k_sections])) plugin_body(out, f, type, &plugin);
    }

    // ---- sections and processors ----

    // The task-body walk of one element whose kind is `type`.
    void body(nb::handle out, const DocFields& e, nb::handle type, bool passes_through, const Parent* parent,
              bool parent_has_processors) {
        const Names& k = names();
        core::py::RecursionGuard guard(" while laying out sections");
        Parent made;
        const Parent* current = parent;
        if (!passes_through) {
            made = section(e, type, parent);
            append(out, made.record);
            current = &made;
        } else {
            if (!parent) not_eligible();  // the usual way fails
            if (!parent_has_processors) set_item(parent->record, k.processors, new_dict());
        }
        DocFields processors = sub_fields(e, k_processors);
        processor_list(out, processors, k_pre, current);
        if (e.has(k_sections) && truthy(e[k_sections])) {
            array children;
            if (e[k_sections].get_array().get(children)) not_eligible();
            for (element child : children) {
                DocFields c(child);
                nb::object child_type = kind_text(item(c, k_type));
                body(out, c, child_type, passes_task_body(child_type), current, false);
            }
        }
        processor_list(out, processors, k_post, current);
    }

    void plugin_body(nb::handle out, const DocFields& e, nb::handle type, const Parent* parent) {
        core::py::RecursionGuard guard(" while laying out plug-in sections");
        Parent made;
        const Parent* current = parent;
        DocFields processors = sub_fields(e, k_processors);
        if (!passes_plugin_walk(type)) {
            made = section(e, type, parent);
            append(out, made.record);
            current = &made;
            processor_list(out, processors, k_pre, current);
        }
        if (e.has(k_sections) && truthy(e[k_sections])) {
            array children;
            if (e[k_sections].get_array().get(children)) not_eligible();
            for (element child : children) {
                DocFields c(child);
                plugin_body(out, c, kind_text(item(c, k_type)), current);
            }
        }
        if (current) processor_list(out, processors, k_post, current);
    }

    // The record of a document section; it holds `processors` from the start,
    // as the walk sets it right after making the record.
    Parent section(const DocFields& e, nb::handle type, const Parent* parent) {
        const Names& k = names();
        Record r;
        if (e.has(k_result) && is_object(e[k_result]) && truthy(e[k_result])) {
            DocFields result = sub_fields(e, k_result);
            r.add(k.result, get(result, k_value, k.empty));
            r.add(k.result_reason, get(result, k_reason));
            r.add(k.result_data, get(result, k_data));
        } else {
            r.add(k.result, nb::borrow(k.empty));
        }
        if (e.has(k_logs) && is_object(e[k_logs]) && truthy(e[k_logs])) {
            DocFields logs = sub_fields(e, k_logs);
            r.add(k.log_file, item_value(logs, k_file));
            r.add(k.log_start, get(logs, k_begin, k.zero));
            r.add(k.log_size, get(logs, k_size, k.minus_one));
        }
        DocFields xref = sub_fields(e, k_xref);
        if (e.has(k_xref) && truthy(e[k_xref])) {
            r.add(k.source_file, get(xref, k_file, k.empty));
            r.add(k.source_line, get(xref, k_line, k.zero));
        }
        if (xref.has(k_source_hash) && truthy(xref[k_source_hash])) r.add(k.source_hash, value_at(xref, k_source_hash));
        if (xref.has(k_git) && truthy(xref[k_git])) r.add(k.git_info, value_at(xref, k_git));
        r.add(k.start_time, datetime_of(e, k_starttime));
        r.add(k.stop_time, datetime_of(e, k_stoptime));
        r.add(k.run_time, item_value(e, k_runtime));
        r.add(k.description, get(e, k_description, k.empty));
        nb::object parents = parents_below(parent);
        r.add(k.parents, parents);
        r.add(k.details, get(e, k_details));
        r.add(k.extra, get(e, k_extra));
        nb::object section_type = lowered(type);
        r.add(k.section_type, section_type);
        nb::object name = item_value(e, k_name);
        nb::object section_id = e.has(k_id) ? value_at(e, k_id) : name;
        r.add(k.section_id, section_id);
        r.add(k.section_name, name);
        if (equal(section_type, k.testcase) && e.has(k_testcase_type) && truthy(e[k_testcase_type]))
            r.add(k.testcase_type, value_at(e, k_testcase_type));
        nb::object fullid = get(e, k_fullid, k.empty);
        if (!core::py::truthy(fullid) && parent) fullid = dotted(parent->fullid, section_id);
        r.add(k.fullid, fullid);
        if (parent) r.add(k.parent_id, parent->id);
        nb::object number = next_number();
        r.add(k.sequence_number, number);
        nb::object id = number_text();
        r.add(k.id, id);
        r.add(k.processors, new_dict());
        return Parent{r.build(), parents, number, id, fullid};
    }

    // The processors under processors[which], rewritten into records, after those in `out`.
    void processor_list(nb::handle out, const DocFields& processors, Key which, const Parent* parent) {
        if (!processors.has(which) || !truthy(processors[which])) return;
        array list;
        if (processors[which].get_array().get(list)) not_eligible();
        for (element item : list) {
            if (!is_object(item) || !processor_rewritable(item)) not_eligible();
            nb::object p = value(item);
            rewrite_processor(p, parent);
            append(out, p);
        }
    }

    void rewrite_processor(nb::handle p, const Parent* parent) {
        const Names& k = names();
        set_item(p, k.start_time, process_datetime(pop(p, k.starttime, k.empty)));
        set_item(p, k.stop_time, process_datetime(pop(p, k.stoptime, k.empty)));
        set_item(p, k.run_time, pop(p, k.runtime, k.empty));
        nb::object logs = core::py::get(p, k.logs);
        if (is_dict(logs) && core::py::truthy(logs)) {
            nb::object file = core::py::item(logs, k.file);
            nb::object begin = core::py::get(logs, k.begin, k.zero);
            nb::object size = core::py::get(logs, k.size, k.minus_one);
            set_item(p, k.log_file, file);
            set_item(p, k.log_start, begin);
            set_item(p, k.log_size, size);
            pop(p, k.logs, nb::none());
        }
        if (parent) {
            set_item(p, k.parent_id, parent->id);
            set_item(p, k.parents, parents_below(parent));
        } else {
            set_item(p, k.parents, new_list());
        }
        nb::object result = core::py::get(p, k.result);
        if (is_dict(result) && core::py::truthy(result)) {
            nb::object value_ = core::py::get(result, k.value, k.empty);
            set_item(p, k.result_reason, core::py::get(result, k.reason));
            set_item(p, k.result_data, core::py::get(result, k.data));
            set_item(p, k.result, value_);
        } else {
            set_item(p, k.result, k.empty);
        }
        set_item(p, k.section_type, lower(pop(p, k.type, k.empty)));
        set_item(p, k.section_name, pop(p, k.name, k.empty));
        set_item(p, k.section_id, core::py::get(p, k.id, core::py::item(p, k.section_name)));
        set_item(p, k.sequence_number, next_number());
        set_item(p, k.id, number_text());
        nb::object fullid = core::py::get(p, k.fullid, k.empty);
        set_item(p, k.fullid, fullid);
        if (!core::py::truthy(fullid) && parent)
            set_item(p, k.fullid, dotted(parent->fullid, core::py::item(p, k.section_id)));
    }
};

// ---- the file ---------------------------------------------------------------------

namespace {

// The \uXXXX escape at `p` (p[0] is the backslash), or -1.
long escape_at(const uint8_t* p, const uint8_t* end) {
    if (end - p < 6 || p[1] != 'u') return -1;
    long value = 0;
    for (int i = 2; i < 6; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Whether every surrogate escape is the high half of a pair followed
// directly by its low half: json.load keeps a lone one as it is, which
// simdjson does not.
bool surrogates_paired(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while ((p = static_cast<const uint8_t*>(std::memchr(p, '\\', static_cast<size_t>(end - p))))) {
        long value = escape_at(p, end);
        if (value < 0) {
            p += 2;  // any other escape: the character after the backslash is taken with it
            if (p > end) break;
            continue;
        }
        if (value >= 0xDC00 && value <= 0xDFFF) return false;
        if (value >= 0xD800 && value <= 0xDBFF) {
            long low = escape_at(p + 6, end);
            if (p + 6 >= end || p[6] != '\\' || low < 0xDC00 || low > 0xDFFF) return false;
            p += 12;
            continue;
        }
        p += 6;
    }
    return true;
}

}  // namespace

namespace {

// Whether `_parse_job_info` and `_parse_job_summary` read the report without
// a failure: the keys they take as report[key] are there (`id` too, which
// only a reader without a result id of its own reads), `extra` and `xref`
// are mappings where given, and the summary can be counted.
bool job_information_readable(const DocFields& report, object report_object) {
    for (Key key : {k_name, k_id, k_runtime, k_starttime, k_stoptime, k_summary})
        if (!report.has(key)) return false;
    bool submitter = false;
    for (auto field : report_object) submitter = submitter || field.key == "submitter";
    for (Key key : {k_extra, k_xref})
        if (report.has(key) && !is_object(report[key])) return false;
    return submitter && summary_countable(report[k_summary]);
}

}  // namespace

FastJson::FastJson() : state_(std::make_unique<State>()) {}
FastJson::~FastJson() = default;

void FastJson::remember_as_built(nb::handle module, nb::handle reader_class) {
    as_built.module = module;
    as_built.reader_class = reader_class;
    nb::object json = core::py::import("json");
    as_built.json = json;
    as_built.load = attr(json, "load");
    as_built.loads = attr(json, "loads");
    as_built.decoder = attr(json, "_default_decoder");
    nb::handle decoder_type = reinterpret_cast<PyObject*>(Py_TYPE(as_built.decoder.ptr()));
    as_built.decode = attr(decoder_type, "decode");
    as_built.raw_decode = attr(decoder_type, "raw_decode");
    as_built.scan_once = attr(as_built.decoder, "scan_once");
    as_built.open = core::py::import_attr("io", "open");
    const char* steps[] = {"get_json_data", "_parse_job_info", "_parse_job_summary", "_parse_job"};
    for (size_t i = 0; i < as_built.methods.size(); ++i) {
        as_built.method_names[i] = nb::borrow(intern(steps[i]));
        as_built.methods[i] = core::py::getattr(reader_class, intern(steps[i]));
    }
    nb::setattr(module, "_fast_json_reads", nb::int_(0));
}

std::shared_ptr<FastJson> FastJson::for_reader(nb::handle reader, nb::handle path) {
    try {
        return for_reader_checked(reader, path);
    } catch (nb::python_error& e) {
        // A question that failed is left to the usual way, which asks its
        // own; an interrupt, an exit or a failed allocation goes on.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return {};
    }
}

std::shared_ptr<FastJson> FastJson::for_reader_checked(nb::handle reader, nb::handle path) {
    if (!as_built.module.is_valid() || !reader_as_built(reader) || !json_as_built() || !text_is_utf8()) return {};
    nb::object results = nb::steal(PyObject_GetAttrString(reader.ptr(), "results"));
    if (!results.is_valid()) {
        drop_answer();
        return {};
    }
    if (!PyDict_CheckExact(results.ptr())) return {};
    // json.load nests one interpreter call per level of the document and the
    // walk one per level of sections: documents far below the limit only.
    int limit = Py_GetRecursionLimit();
    if (limit <= 150) return {};
    nb::object encoded = core::py::import_attr("os", "fsencode")(path);
    auto fast = std::make_shared<FastJson>();
    fast->state_->path = std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    fast->state_->max_depth = std::min<size_t>(static_cast<size_t>(limit - 100), simdjson::DEFAULT_MAX_DEPTH);
    return fast;
}

bool FastJson::parse() {
    return core::py::without_gil([&] {
        if (parse_file()) return true;
        // The usual way reads the file again: nothing of this one is kept meanwhile.
        State& s = *state_;
        s.parser = simdjson::dom::parser();
        s.task_trees = {};
        s.outline_text = simdjson::padded_string();
        s.batches = std::vector<Batch>();
        s.file.reset();
        return false;
    });
}

bool FastJson::parse_file() {
    State& s = *state_;
    if (s.path.find('\0') != std::string::npos) return false;
    s.file = std::make_unique<FileBytes>(s.path);
    const FileBytes& file = *s.file;
    if (!file.data()) return false;
    const uint8_t* data = file.data();
    size_t size = file.size();
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return false;
    if (!surrogates_paired(data, size)) return false;
    std::vector<Slice> tasks;
    Weighing weighing(data, size, s.max_depth);
    if (!weighing.run() || !weighing.light_enough()) return false;
    if (!outline(file, s.max_depth, tasks)) return false;
    uint64_t places = 0;
    for (const Slice& task : tasks) places += task.offset;
    if (tasks.size() != weighing.tasks || places != weighing.places) return false;  // not what was weighed
    s.batches = batches_of(tasks);
    // A tree holds copies of what it needs of the bytes it was parsed from:
    // those bytes go as soon as it is parsed.
    if (tasks.empty()) {
        if (s.parser.allocate(size, s.max_depth) || s.parser.parse(data, size, false).get(s.root)) return false;
        s.file.reset();
    } else {
        // The document less its tasks: what lies before the first and after the last.
        size_t head = tasks.front().offset;
        size_t tail = tasks.back().offset + tasks.back().size;
        s.outline_text = simdjson::padded_string(head + (size - tail));
        std::memcpy(s.outline_text.data(), data, head);
        std::memcpy(s.outline_text.data() + head, data + tail, size - tail);
        s.file->forget(0, head);
        s.file->forget(tail, size);
        if (s.parser.allocate(s.outline_text.size(), s.max_depth) || s.parser.parse(s.outline_text).get(s.root))
            return false;
        s.outline_text = simdjson::padded_string();
        for (auto& trees : s.task_trees)
            if (!trees.allocate(s.batches, s.max_depth)) return false;
    }
    // The parsed outline no longer needs the index of its structural characters.
    if (s.parser.implementation) s.parser.implementation->structural_indexes.reset();
    s.parsed = true;
    return true;
}

bool FastJson::build(nb::handle reader) {
    State& s = *state_;
    if (!s.parsed) return false;
    // The file and the parsed outline go as soon as the records are built
    // (or refused), before the reader indexes them.
    struct Release {
        State& s;
        ~Release() {
            s.keys.clear();
            s.counter.reset();
            s.parsed = false;
            s.root = element();
            s.parser = simdjson::dom::parser();
            s.task_trees = {};
            s.outline_text = simdjson::padded_string();
            s.file.reset();
        }
    } release{s};
    const Names& k = names();
    // What the reader's three steps have made so far. An exception passes out
    // of the build with the keys of the steps before it written, and the count
    // of the records numbered, as the steps would have left them.
    struct Steps {
        nb::object meta, summary, scripts;
        void leave_on(nb::handle reader, std::optional<SequenceCounter>& counter) {
            const Names& k = names();
            if (!meta.is_valid()) return;
            nb::object results = core::py::getattr(reader, k.results);
            set_item(results, k.meta, meta);
            if (summary.is_valid()) set_item(results, k.summary, summary);
            if (scripts.is_valid()) set_item(results, k.scripts, scripts);
            if (counter) counter->write_back();
        }
    } steps;
    try {
        object top;
        if (s.root.get_object().get(top)) return false;
        // top['report']: the last of them, as json.load keeps it.
        element report_element;
        bool found = false;
        for (auto field : top)
            if (field.key == "report") {
                report_element = field.value;
                found = true;
            }
        if (!found || !is_object(report_element)) return false;
        DocFields report(report_element);
        object report_object = report_element.get_object().value_unsafe();
        if (!job_information_readable(report, report_object)) return false;
        // The job information and summaries read the report's other keys as Python does.
        nb::object root = new_dict();
        for (auto field : report_object) {
            if (field.key == "tasks" || field.key == "plugins") continue;
            set_item(root, s.key_text(field.key), s.value(field.value));
        }
        s.counter.emplace(reader);
        steps.meta = job_information(reader, root);
        steps.summary = summary_record(item(root, k.summary));
        steps.summary = summary_or_plugin_summary(steps.summary, root);
        steps.scripts = new_list();
        s.job(report, steps.scripts);

        nb::object results = core::py::getattr(reader, k.results);
        set_item(results, k.meta, steps.meta);
        set_item(results, k.summary, steps.summary);
        set_item(results, k.scripts, steps.scripts);
        s.counter->write_back();
        nb::object reads = core::py::global(as_built.module, "_fast_json_reads");
        nb::setattr(as_built.module, "_fast_json_reads", add(reads, integer(1)));
        return true;
    } catch (NotEligible&) {
        return false;
    } catch (const std::system_error&) {
        return false;  // no thread to parse ahead with: the usual way needs none
    } catch (...) {
        core::py::rethrow_after([&] { steps.leave_on(reader, s.counter); });
    }
}

}  // namespace vyrex::yaml_reader

#else  // without simdjson: the usual way only

namespace vyrex::yaml_reader {

struct FastJson::State {};
FastJson::FastJson() = default;
FastJson::~FastJson() = default;
void FastJson::remember_as_built(nb::handle, nb::handle) {}
std::shared_ptr<FastJson> FastJson::for_reader(nb::handle, nb::handle) {
    return {};
}
bool FastJson::parse() {
    return false;
}
bool FastJson::build(nb::handle) {
    return false;
}

}  // namespace vyrex::yaml_reader

#endif
