// Device executions: the commands, configurations and pings that banner lines
// announce in a section's lines. The scan streams the slice in C++ with the
// GIL released; only the banner patterns and the executions found are Python.
#include "core/saturate.hpp"
#include "core/textfile.hpp"
#include "core/utf8.hpp"
#include "log/commands/parser/_base_reader_core/banner_match.hpp"
#include "log/commands/parser/_base_reader_core/execution_scan.hpp"
#include "log/commands/parser/_base_reader_core/module.hpp"
#include "log/commands/parser/_base_reader_core/names.hpp"

#include <cerrno>
#include <memory>

namespace vyrex::base_reader {
namespace {

enum class Encoding { utf8, ascii, other };

struct TextEncoding {
    Encoding kind;
    std::string name;
};

// The encoding text files are opened with by default.
TextEncoding default_encoding() {
    nb::object preferred = core::py::import_attr("locale", "getpreferredencoding")(false);
    std::string name = nb::cast<std::string>(core::py::import_attr("codecs", "lookup")(preferred).attr("name"));
    Encoding kind = name == "utf-8" ? Encoding::utf8 : name == "ascii" ? Encoding::ascii : Encoding::other;
    return {kind, name};
}

// The banner patterns, read from Pattern when a scan starts. Patterns that
// are still the ones Pattern compiled are matched natively, without the GIL;
// a pattern put there by a caller is asked itself, with the GIL taken by the
// scanning thread.
struct Patterns {
    nb::object config_ping, command, ping_ip;
    bool native_banner = false, native_ping_ip = false;

    static bool is_compiled(nb::handle pattern, const char* text) {
        nb::object compiled = core::py::global(module, "re").attr("compile")(text);
        return pattern.type().is(compiled.type()) && pattern.equal(compiled);
    }

    static std::shared_ptr<Patterns> current() {
        nb::object pattern = core::py::global(module, "Pattern");
        auto patterns = std::make_shared<Patterns>(Patterns{
            pattern.attr("pattern_config_ping"), pattern.attr("pattern_command"), pattern.attr("pattern_ping_ip")});
        patterns->native_banner =
            is_compiled(patterns->config_ping, banner::kConfigPing) && is_compiled(patterns->command, banner::kCommand);
        patterns->native_ping_ip = is_compiled(patterns->ping_ip, banner::kPingIp);
        return patterns;
    }

    std::optional<Groups> banner(std::string_view message) const {
        if (native_banner && banner::matchable(message)) {
            if (auto groups = banner::match_config_ping(message)) return groups;
            return banner::match_command(message);
        }
        nb::gil_scoped_acquire gil;
        nb::str text(message.data(), message.size());
        nb::object match = config_ping.attr("match")(text);
        if (match.is_none()) match = command.attr("match")(text);
        if (match.is_none()) return std::nullopt;
        Groups groups;
        nb::dict found = nb::borrow<nb::dict>(match.attr("groupdict")());
        for (auto [name, value] : found) {
            std::optional<std::string> text_value;
            if (!value.is_none()) text_value = nb::cast<std::string>(nb::str(value));
            groups.emplace_back(nb::cast<std::string>(name), std::move(text_value));
        }
        return groups;
    }

    std::optional<std::string> target_ip(std::string_view line) const {
        if (native_ping_ip && banner::matchable(line)) return banner::match_ping_ip(line);
        nb::gil_scoped_acquire gil;
        nb::object match = ping_ip.attr("match")(core::py::text(line.data(), line.size()));
        if (match.is_none()) return std::nullopt;
        return nb::cast<std::string>(nb::str(match.attr("group")("ip")));
    }
};

ScanRules rules_for(nb::handle host, const std::shared_ptr<Patterns>& patterns) {
    ScanRules rules;
    if (PyUnicode_Check(host.ptr())) rules.host = nb::cast<std::string>(host);
    rules.match_banner = [patterns](std::string_view message) { return patterns->banner(message); };
    rules.match_ping_ip = [patterns](std::string_view line) { return patterns->target_ip(line); };
    return rules;
}

// Raises the interpreter's own decoding error for the line holding `bad`.
[[noreturn]] void raise_decode_error(std::string_view block, size_t bad, const TextEncoding& encoding) {
    size_t start = block.rfind('\n', bad);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = block.find('\n', bad);
    end = end == std::string_view::npos ? block.size() : end;
    nb::gil_scoped_acquire gil;
    PyObject* text = PyUnicode_Decode(block.data() + start, (Py_ssize_t)(end - start), encoding.name.c_str(), "strict");
    Py_XDECREF(text);
    core::py::raise_current();
}

// The lines of another encoding, or with bytes the error handler `errors`
// takes care of, as UTF-8. No handler adds or drops a "\n", so the lines and
// their indices stay those of the file; what a handler makes that UTF-8
// cannot carry (a lone surrogate) is replaced too.
std::string transcode(std::string_view block, const TextEncoding& encoding, const std::string& errors) {
    nb::gil_scoped_acquire gil;
    nb::object text =
        nb::steal(PyUnicode_Decode(block.data(), (Py_ssize_t)block.size(), encoding.name.c_str(), errors.c_str()));
    if (!text.is_valid()) core::py::raise_current();
    nb::object utf8 = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
    if (!utf8.is_valid()) core::py::raise_current();
    return std::string(PyBytes_AS_STRING(utf8.ptr()), (size_t)PyBytes_GET_SIZE(utf8.ptr()));
}

std::vector<ScannedExecution> scan_file(const std::string& path, std::int64_t log_start, std::int64_t log_size,
                                        const TextEncoding& encoding, const std::string& errors,
                                        const ScanRules& rules) {
    ExecutionScan scan(rules);
    core::textfile::scan_slice_blocks(path, log_start, log_size, [&](std::string_view block) {
        size_t bad = block.size();
        switch (encoding.kind) {
            case Encoding::utf8:
                bad = core::utf8::first_invalid(block.data(), block.size());
                break;
            case Encoding::ascii:
                bad = core::utf8::first_non_ascii(block.data(), block.size());
                break;
            case Encoding::other:
                scan.feed(transcode(block, encoding, errors));
                return true;
        }
        if (bad == block.size())
            scan.feed(block);
        else if (errors == "strict")
            raise_decode_error(block, bad, encoding);
        else
            scan.feed(transcode(block, encoding, errors));
        return true;
    });
    return scan.finish();
}

// `host in line`, as the prefix-line test makes it: raises for a host that
// is not text.
[[noreturn]] void raise_host_error(nb::handle host) {
    if (PySequence_Contains(core::py::text("").ptr(), host.ptr()) < 0) core::py::raise_current();
    core::py::raise(PyExc_TypeError, "the job names no execution host");
}

nb::object optional_str(const std::optional<std::string>& text) {
    return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}

// Message rows as lines: each message's text split at line feeds.
nb::list message_lines(nb::handle page) {
    nb::list lines = core::py::new_list();
    for (nb::handle row : page[names().file_content]) {
        nb::object text = row[nb::int_(-1)];
        if (text.is_none()) text = core::py::text("");  // a message element without text
        for (nb::handle piece : text.attr("split")("\n")) lines.append(piece);
    }
    return lines;
}

std::string joined_lines(nb::handle lines) {
    std::string text;
    for (nb::handle line : lines) {
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
        if (!data) core::py::raise_current();
        text.append(data, (size_t)size);
        text += '\n';
    }
    return text;
}

nb::dict make_executions(nb::handle self, const std::vector<ScannedExecution>& found, nb::handle lines) {
    nb::dict result = core::py::new_dict();
    if (found.empty()) return result;
    const Names& n = names();
    nb::object archive = self.attr(n.archive);
    nb::object logfile = self.attr(n.logfile);
    nb::object log_start = self.attr(n.log_start), log_size = self.attr(n.log_size);
    nb::object parent_id = get_item(self.attr(n.data), n.section_id, nb::none());
    nb::object log_execute = core::py::global(module, "LogExecute");
    nb::object uuid = core::py::global(module, "uuid");
    nb::object uuid3 = uuid.attr("uuid3"), x500 = uuid.attr("NAMESPACE_X500");
    for (const ScannedExecution& e : found) {
        nb::object start_line = nb::int_(e.start_line);
        nb::object name = concat(logfile, std::to_string(e.start_line).c_str());
        nb::str execute_id(uuid3(x500, name));
        nb::dict fields = core::py::new_dict();
        fields["start_line"] = start_line;
        fields["start_time"] = optional_str(e.start_time);
        fields["logfile"] = logfile;
        fields["parent_id"] = parent_id;
        fields["execute_id"] = execute_id;
        fields["section_log_start"] = log_start;
        fields["section_log_size"] = log_size;
        for (const auto& [group, value] : e.groups) fields[core::py::text(group.c_str())] = optional_str(value);
        nb::object execution = log_execute(archive, **fields);
        if (e.ping_title) execution.attr(n.title) = optional_str(e.ping_title);
        execution.attr("end_line") = nb::int_(e.end_line);
        execution.attr("stop_time") = optional_str(e.stop_time);
        if (e.logs) execution.attr("logs") = optional_str(e.logs);
        if (lines.is_valid()) execution.attr("_message_lines") = lines;
        result[execute_id] = execution;
    }
    return result;
}

core::Async scan_executions(nb::object self, std::string errors) {
    const Names& n = names();
    nb::object archive = self.attr(n.archive);
    co_await archive.attr("extract_archive")();
    nb::object meta = job_information(archive);
    nb::object host = self.attr(n.host);
    auto patterns = Patterns::current();
    ScanRules rules = rules_for(host, patterns);

    if (is_robot_results(meta)) {
        nb::object page = co_await self.attr("get_robot_log_content")(0, -1);
        nb::list lines = message_lines(page);
        // The scan runs off the loop, like the scan of a task log.
        auto job = [text = joined_lines(lines), rules] {
            ExecutionScan scan(rules);
            scan.feed(text);
            return scan.finish();
        };
        auto scanning = core::in_executor(std::move(job));
        std::vector<ScannedExecution> found;
        try {
            found = co_await scanning;
        } catch (const HostMissing&) {
            raise_host_error(host);
        }
        co_return make_executions(self, found, lines);
    }

    nb::object logfile = self.attr(n.logfile);
    if (!core::py::truthy(logfile)) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, logfile.ptr());
        core::py::raise_current();
    }
    if (escapes_archive(archive, logfile)) raise_no_logfile(self);
    // A start past the 64-bit range fails as the interpreter's seek does.
    std::int64_t log_start = PyLong_AsLongLong(self.attr(n.log_start).ptr());
    if (log_start == -1 && PyErr_Occurred()) core::py::raise_current();
    std::int64_t log_size = core::saturating_int64(self.attr(n.log_size));
    if (log_start < 0) core::py::raise(PyExc_ValueError, "negative seek position " + std::to_string(log_start));
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(logfile.ptr()));
    if (!encoded.is_valid()) core::py::raise_current();
    std::string path(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
    TextEncoding encoding = default_encoding();

    // The job is a named local: temporaries with captures inside a co_await
    // expression are not reliably destroyed once by every compiler.
    auto job = [path, log_start, log_size, encoding, errors, rules] {
        return scan_file(path, log_start, log_size, encoding, errors, rules);
    };
    auto scanning = core::in_executor(std::move(job));
    std::vector<ScannedExecution> found;
    try {
        found = co_await scanning;
    } catch (const HostMissing&) {
        raise_host_error(host);
    }
    co_return make_executions(self, found, nb::handle());
}

nb::object child_execute(nb::handle self) {
    return core::make_coroutine(scan_executions(nb::borrow(self), "strict"), "child_execute",
                                "LogSection.child_execute");
}

// The scan with the error handler `errors`: the object's own `child_execute`
// for "strict", so that a subclass's override takes part.
nb::object executions_awaitable(nb::handle self, nb::handle errors) {
    std::string handler = core::py::codec_errors(errors);
    if (handler == "strict") return self.attr("child_execute");
    return core::make_coroutine(scan_executions(nb::borrow(self), handler), "child_execute",
                                "LogSection.child_execute");
}

core::Async all_executions(nb::object self, nb::object errors) {
    nb::object scanning = executions_awaitable(self, errors);
    nb::object executions = co_await scanning;
    nb::list records = core::py::new_list();
    for (nb::handle execution : executions.attr("values")()) records.append(execution.attr("to_json")());
    co_return records;
}

core::Async get_execution(nb::object self, nb::object execute_id, nb::object errors) {
    nb::object scanning = executions_awaitable(self, errors);
    nb::object executions = co_await scanning;
    co_return executions.attr("get")(execute_id);
}

}  // namespace

void add_device_executions(core::ClassBuilder& b) {
    b.property("child_execute", child_execute,
               "A new awaitable on every read: the device executions of the section, by id.");
    b.def_async("all_executions", "self, errors='strict'", all_executions);
    b.def_async("get_execution", "self, execution_uuid, errors='strict'", get_execution);
}

}  // namespace vyrex::base_reader
