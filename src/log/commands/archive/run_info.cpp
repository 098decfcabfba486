// RunInfoFileHandler: the run-info directory of a running job: the reporter
// socket, where a live tail should begin, and the live tail itself.
//
// The live tail follows a growing log through one `tail -f` child. Its output
// is read as bytes from a non-blocking pipe and decoded incrementally, so a
// character or a "\r\n" that arrives split over two reads is put together
// again instead of ending the tail. The child belongs to the tail: it is
// stopped on every way out, also when the consumer drops the generator, and
// reaped once it has ended without the tail waiting for it.
#include "core/saturate.hpp"
#include "log/commands/archive/archive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <optional>

namespace vyrex::archive {
namespace {

namespace tf = core::textfile;

void init(nb::handle self, nb::handle runinfo_dir) {
    core::py::global(module, "FileHandler").attr("__init__")(self, runinfo_dir);
    self.attr("socketpath") = nb::str(self.attr("dir") / core::py::text("reporter.sock"));
}

nb::object escape(nb::handle, nb::object text) {
    for (nb::handle pair : core::py::global(module, "ESCAPE_STD")) text = text.attr("replace")(pair[0], pair[1]);
    return text;
}

core::Async get_tail_start(nb::object self, nb::object filename, nb::object start_bytes, nb::object line_offset_arg,
                           nb::object errors_arg) {
    require_inside(self, self.attr("dir") / filename);
    // Converted here rather than as typed parameters: a wrong value fails the
    // awaited call, as it always has.
    std::string path = path_text(self.attr("dir") / filename);
    int64_t start = to_int64(start_bytes), line_offset = core::saturating_int64(line_offset_arg);
    std::string errors = core::py::codec_errors(errors_arg);
    std::string encoding = default_encoding();
    // Lines are counted by their "\n" bytes; only "strict" needs the text checked.
    tf::Charset charset = errors == "strict" ? charset_of(encoding) : tf::Charset::single_byte;
    auto job = core::in_executor([=] { return tf::tail_start(path, start, line_offset, charset); });
    tf::TailStart tail = co_await job;
    if (tail.bad) raise_bad_text(*tail.bad, encoding);
    // No line begins at or after `start` (an empty file, a start at or past
    // its end): there is no line 0 to start from. A tail started there anyway
    // would follow a file that `tail` takes for truncated, and show it again
    // from its first byte.
    if (tail.lines == 0 || tail.past_end) {
        PyErr_SetObject(PyExc_KeyError, nb::int_(tail.lines == 0 ? 0 : tail.start_line).ptr());
        core::py::raise_current();
    }
    nb::dict record = core::py::new_dict();
    record["start_line"] = nb::int_(tail.start_line);
    record["start_bytes"] = nb::int_(tail.start_bytes);
    record["section_start_bytes"] = start_bytes;
    co_return record;
}

// --- the live tail --------------------------------------------------------------

constexpr size_t kChunkChars = 1024;  // a chunk ends with the line that passes this size
constexpr size_t kReadBytes = 64 * 1024;

// What ends a live tail is printed on the viewer's standard output, as the
// interpreter prints an object; the consumer's iteration ends normally.
void print_error(const nb::python_error& e) {
    core::py::import_attr("builtins", "print")(e.value());
}

// Hands a running child to the thread that terminates it, kills it if it
// still runs at once, and reaps it. From then on the object must never wait
// for the pid, which may belong to another process once reaped: it takes the
// status a terminated child ends with, as the event loop's subprocess
// support sets the status of the children its watcher reaps. When no thread
// can take the child, the same steps are taken here, and the interpreter
// collects the child as it does for every process object dropped while its
// child runs.
void hand_over(const nb::object& process) {
    try {
        stop_and_reap(nb::cast<pid_t>(process.attr("pid")));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(e);
        process.attr("terminate")();
        if (process.attr("poll")().is_none()) process.attr("kill")();
        return;
    }
    process.attr("returncode") = nb::int_(-SIGTERM);
}

// Stops the `tail` child of a live tail (terminate it, close the pipes, kill
// it if it still runs) without waiting for it. A failure is printed and goes
// no further.
void stop_child(const nb::object& process) {
    try {
        if (process.attr("poll")().is_none()) hand_over(process);
        process.attr("stdout").attr("close")();
        process.attr("stderr").attr("close")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(e);
    }
}

// Text coming out of the child's pipe, decoded across reads.
class TailText {
public:
    TailText(int fd, const std::string& encoding, const std::string& errors) : fd_(fd) {
        nb::object codec = core::py::global(module, "codecs").attr("getincrementaldecoder")(encoding)(errors);
        decoder_ = core::py::global(module, "io").attr("IncrementalNewlineDecoder")(codec, nb::arg("translate") = true);
        pending_ = core::py::text("");
    }

    // Whole lines until their length passes 1024 characters, or what can be
    // had at once (the last line may be unfinished); empty when nothing can.
    nb::object next_chunk() {
        if (nb::len(pending_) <= kChunkChars) fill();
        Py_ssize_t size = PyUnicode_GetLength(pending_.ptr());
        Py_ssize_t end = 0;
        while (end < size && size_t(end) <= kChunkChars) {
            Py_ssize_t nl = PyUnicode_FindChar(pending_.ptr(), '\n', end, size, 1);
            if (nl == -2) core::py::raise_current();
            end = nl < 0 ? size : nl + 1;
        }
        nb::object chunk = pending_[nb::slice(nb::int_(0), nb::int_(end), nb::none())];
        pending_ = pending_[nb::slice(nb::int_(end), nb::none(), nb::none())];
        return chunk;
    }

private:
    // Everything the pipe has now, decoded onto the pending text.
    void fill() {
        if (eof_) return;
        std::string bytes;
        char buffer[kReadBytes];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, size_t(n));
                if (bytes.size() >= 4 * kReadBytes) break;
                continue;
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            core::py::raise_os_error(errno, "pipe of tail");
        }
        if (bytes.empty() && !eof_) return;
        nb::object text = decoder_.attr("decode")(nb::bytes(bytes.data(), bytes.size()), nb::arg("final") = eof_);
        pending_ = pending_ + text;
    }

    int fd_;
    bool eof_ = false;
    nb::object decoder_;
    nb::object pending_;
};

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

void set_non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) core::py::raise_os_error(errno, "pipe of tail");
}

core::AsyncGen tailing_file(nb::object self, nb::object filename, nb::object start_bytes, nb::object errors_arg) {
    std::string errors = core::py::codec_errors(errors_arg);
    require_inside(self, self.attr("dir") / filename);
    nb::object path = nb::str(self.attr("dir") / filename);
    // `tail` counts bytes from 1: +1 starts exactly at byte `start_bytes`.
    nb::object from = core::py::text("+{}").format(start_bytes + nb::int_(1));
    nb::object command = nb::make_tuple("tail", "-c", from, "-f", path);
    nb::object pipe = core::py::global(module, "PIPE");
    nb::object child =
        core::py::global(module, "Popen")(nb::list(command), nb::arg("stdout") = pipe, nb::arg("stderr") = pipe);
    nb::object sleep = core::py::global(module, "asyncio").attr("sleep");
    // The child belongs to the tail: it is stopped on every way out, the
    // consumer's aclose()/athrow() at a yield and the frame's closing included.
    try {
        int fd = -1;
        std::optional<TailText> text;
        try {
            nb::object settle = sleep(0.1);
            co_await settle;
            fd = nb::cast<int>(child.attr("stdout").attr("fileno")());
            set_non_blocking(fd);
            text.emplace(fd, default_encoding(), errors);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_error(e);
        }
        bool after_chunk = false;
        while (text) {
            // The next chunk, or none when the child has exited or following failed.
            nb::object chunk;
            try {
                if (after_chunk) {
                    nb::object pause = sleep(0.25);
                    co_await pause;
                    chunk = text->next_chunk();
                    if (nb::len(chunk) == 0) {
                        nb::object idle = sleep(0.25);
                        co_await idle;
                    }
                }
                while (!chunk.is_valid() || nb::len(chunk) == 0) {
                    chunk = nb::object();
                    if (!child.attr("poll")().is_none()) break;
                    if (readable_now(fd)) {
                        chunk = text->next_chunk();
                        if (nb::len(chunk) != 0) break;
                    }
                    nb::object pause = sleep(0.25);
                    co_await pause;
                }
                if (chunk.is_valid()) chunk = self.attr("_escape")(chunk);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                print_error(e);
                break;
            }
            if (!chunk.is_valid()) break;
            // Outside the following: what the consumer throws in here is its own.
            co_yield chunk;
            after_chunk = true;
        }
    } catch (...) {
        core::py::rethrow_after([&] { stop_child(child); });
    }
    stop_child(child);
}

}  // namespace

void define_run_info_file_handler() {
    core::ClassBuilder b(module, "RunInfoFileHandler", {core::py::global(module, "FileHandler")},
                         "The run-info directory of a running job.");
    b.def("__init__", "self, runinfo_dir", init);
    b.def("_escape", "self, stdinput", escape, "`stdinput` with the replacements of ESCAPE_STD applied.");
    b.def_async("get_tail_start", "self, filename, start_bytes=0, line_offset=20, errors='strict'", get_tail_start,
                "Where a live tail should begin: the last line and `line_offset` lines before it.");
    b.def_async_gen("tailing_file", "self, filename, start_bytes=0, errors='strict'", tailing_file,
                    "The text added to a growing file, chunk by chunk, from byte `start_bytes` on; `errors` is "
                    "the decoding error handler.");
    b.finish();
}

}  // namespace vyrex::archive
