#include "core/forkserver.hpp"

#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace core {
namespace {

using namespace nb::literals;

// ---------------------------------------------------------------------------
// Descriptors, and whole reads and writes. Nothing here touches a Python
// object, so it runs without the GIL.

// A descriptor owned by one object.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A connected pair of stream sockets, neither inherited by programs this
// process runs: close-on-exec from the start, so that a program another
// thread starts meanwhile gets neither.
// 0, or the error.
int make_socket_pair(Fd& a, Fd& b) {
    int sv[2];
#ifdef SOCK_CLOEXEC
    int made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
#else
    int made = socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    if (made == 0) {
        set_cloexec(sv[0]);
        set_cloexec(sv[1]);
    }
#endif
    if (made != 0) return errno;
    a.fd = sv[0];
    b.fd = sv[1];
    return 0;
}

void socket_pair(Fd& a, Fd& b) {
    if (int error = make_socket_pair(a, b)) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        py::raise_current();
    }
}

// All of [p, p + n); false when the peer has gone or another error stops it.
bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Exactly n bytes; false at end of file or an error first.
bool read_exact(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A descriptor that becomes readable once the process `pid`, a child of this
// process not yet reaped, has ended; -1 where the system has none.
int process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// ---------------------------------------------------------------------------
// What crosses the sockets.
//
// The handing over, pool to server: one byte (`with_cwd` when the caller's
// working directory goes along) carrying the descriptors of the job: the
// worker's end of the data pair, the server's end of the control pair, the
// working directory when it goes, then the files the job's arguments hold.
// The job, pool to worker: u64 length, then pickle((sys.path, pickle((fn,
// args, kwargs)), files)), where `files` lists (argument index, name) of
// each file sent, in the order of their descriptors.
// The outcome, worker to pool: u8 kind, u64 length, then the payload.
// The reports, server to pool, each two int32 (kind, value): `taken` once the
// server has the job, before it starts the worker; then the ending, once the
// worker is reaped.

enum OutcomeKind : uint8_t { pickled_result = 0, pickled_error = 1, raw_bytes = 2 };
constexpr size_t outcome_header = 1 + sizeof(uint64_t);

enum ReportKind : int32_t { exited = 0, killed = 1, not_started = 2, taken = 3 };
constexpr size_t report_size = 2 * sizeof(int32_t);

constexpr char with_cwd = 1;
// The most files one job is given (the reader gives one).
constexpr size_t max_files = 8;
constexpr size_t max_descriptors = 3 + max_files;

// A job larger than this is refused by the worker (no real job comes near it).
constexpr uint64_t max_job = uint64_t(1) << 32;

// What the worker sends back: a kind and a bytes payload.
struct Outcome {
    OutcomeKind kind;
    nb::object payload;  // bytes; invalid when nothing can be sent
};

// The outcome as the pool reads it: the header, then the payload as it is.
bool send_outcome(int fd, const Outcome& outcome) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(outcome.payload.ptr(), &data, &size) < 0) return false;
    char header[outcome_header];
    uint64_t n = static_cast<uint64_t>(size);
    header[0] = static_cast<char>(outcome.kind);
    std::memcpy(header + 1, &n, sizeof n);
    return write_all(fd, header, sizeof header) && write_all(fd, data, static_cast<size_t>(size));
}

nb::object pickle_dumps(nb::handle value) {
    nb::object pickle = py::import("pickle");
    return pickle.attr("dumps")(value, pickle.attr("HIGHEST_PROTOCOL"));
}

// pickle.loads over bytes that stay where they are.
nb::object pickle_loads(const char* data, size_t size) {
    nb::object view =
        py::check(PyMemoryView_FromMemory(const_cast<char*>(data), static_cast<Py_ssize_t>(size), PyBUF_READ));
    return py::import("pickle").attr("loads")(view);
}

// concurrent.futures.process is imported when the pool is defined: imported
// first at exit, by a job that the exit has cut short, it would fail to
// register its own exit hook, and that error would take the pool's place.
nb::object broken_pool(const std::string& message) {
    return py::import_attr("concurrent.futures.process", "BrokenProcessPool")(message);
}

[[noreturn]] void raise_broken_pool(const std::string& message) {
    nb::object error = broken_pool(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    py::raise_current();
}

// ---------------------------------------------------------------------------
// The server of one pool class, as the processes that use the pool see it.

// The server's process. The jobs that use the server watch `pidfd`, not only
// their control pair: a child forked meanwhile may hold a copy of the
// server's end of that pair, and then its end of file never comes. The
// process is reaped by whoever sees it has ended first; `reaped` is read and
// written with the GIL held only, so it is reaped once and its pid is never
// waited on after it may have been reused.
struct ServerProcess {
    pid_t pid;
    Fd pidfd;  // readable once the process has ended; -1 where the system has none
    bool reaped = false;
    explicit ServerProcess(pid_t p) : pid(p), pidfd(process_fd(p)) {}
};

// What a server takes over from the process that starts it and keeps for its
// life: the credentials, the root directory and the resource limits. A server
// serves only a caller that is still in that state, so that no job runs with
// rights, a root or limits the caller no longer has (a program that dropped
// root, entered a chroot, or lowered and restored a limit); a caller that has
// changed gets a server of its own state. Read at each job: a few system calls.
struct Inherited {
    uid_t uids[3] = {};  // real, effective, saved
    gid_t gids[3] = {};
    std::vector<gid_t> groups;
    // The root directory as device, inode and mount. A chroot into another
    // directory changes the inode; one into a bind mount of the old root, or
    // into another mount namespace, changes the mount while the inode stays.
    uint64_t root[3] = {};
#ifdef RLIMIT_NLIMITS
    static constexpr int limit_count = RLIMIT_NLIMITS;
#else
    static constexpr int limit_count = RLIMIT_NOFILE + 1;
#endif
    rlimit limits[limit_count] = {};

    static Inherited now() {
        Inherited state;
        getresuid(&state.uids[0], &state.uids[1], &state.uids[2]);
        getresgid(&state.gids[0], &state.gids[1], &state.gids[2]);
        for (;;) {
            int n = getgroups(0, nullptr);
            state.groups.resize(static_cast<size_t>(std::max(n, 0)));
            if (n <= 0 || getgroups(n, state.groups.data()) == n) break;
        }
#ifdef STATX_MNT_ID
        struct statx root;
        if (statx(AT_FDCWD, "/", 0, STATX_INO | STATX_MNT_ID, &root) == 0) {
            state.root[0] = makedev(root.stx_dev_major, root.stx_dev_minor);
            state.root[1] = root.stx_ino;
            state.root[2] = (root.stx_mask & STATX_MNT_ID) ? root.stx_mnt_id : 0;
        }
#else
        struct stat root;
        if (stat("/", &root) == 0) {
            state.root[0] = root.st_dev;
            state.root[1] = root.st_ino;
        }
#endif
        for (int i = 0; i < limit_count; ++i) getrlimit(static_cast<__rlimit_resource_t>(i), &state.limits[i]);
        return state;
    }

    bool operator==(const Inherited& other) const {
        if (!std::equal(std::begin(uids), std::end(uids), other.uids) ||
            !std::equal(std::begin(gids), std::end(gids), other.gids) || groups != other.groups ||
            !std::equal(std::begin(root), std::end(root), other.root))
            return false;
        for (int i = 0; i < limit_count; ++i)
            if (limits[i].rlim_cur != other.limits[i].rlim_cur || limits[i].rlim_max != other.limits[i].rlim_max)
                return false;
        return true;
    }
};

// The socket to the server, closed when the last sender lets go of it, and
// the state the server was started in.
struct Channel {
    Fd fd;
    std::shared_ptr<ServerProcess> process;
    Inherited state;
    Channel(int f, pid_t pid, Inherited s)
        : fd(f), process(std::make_shared<ServerProcess>(pid)), state(std::move(s)) {}
};

// Reaps the process if it has ended, without waiting; whether it has ended.
// A process reaped by someone else (a caller that ignores SIGCHLD, say) has
// ended too.
bool reap_if_ended(ServerProcess& process) {
    if (process.reaped) return true;
    int status;
    pid_t r;
    do {
        r = waitpid(process.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    process.reaped = true;
    return true;
}

struct PoolSpec {
    std::string module_name;  // the module the server preloads
    std::string entry;        // the Python module that starts the server
    std::string thread_name;
    // The server of this process. A child forked from this process drops
    // it (the socket would be shared with the parent) and starts its own.
    std::shared_ptr<Channel> server;
    // Servers replaced while they still ran: each takes no new job, ends
    // once its workers have, and is reaped then, never waited for while
    // others start. Its socket stays open until then: its closing would kill
    // the workers of jobs it had taken.
    std::vector<std::shared_ptr<Channel>> retired;
    // Set by the exit hook: no server starts after it has stopped this one.
    bool stopped = false;
};

// The interpreter's own options that a fresh interpreter needs to behave the
// same way (optimisation, environment, site, warnings), from sys.flags.
void add_interpreter_flags(nb::list argv) {
    nb::object sys = py::import("sys");
    nb::object flags = sys.attr("flags");
    auto flag = [&](const char* name) { return PyLong_AsLong(nb::object(flags.attr(name)).ptr()); };
    if (long optimize = flag("optimize"); optimize > 0) argv.append("-" + std::string(size_t(optimize), 'O'));
    if (flag("dont_write_bytecode")) argv.append("-B");
    if (flag("isolated")) {
        argv.append("-I");
    } else {
        if (flag("ignore_environment")) argv.append("-E");
        if (flag("no_user_site")) argv.append("-s");
    }
    if (flag("no_site")) argv.append("-S");
    if (flag("dev_mode")) argv.append("-Xdev");
    if (flag("utf8_mode")) argv.append("-Xutf8");
    for (nb::handle option : nb::borrow<nb::list>(sys.attr("warnoptions")))
        argv.append(py::text("-W{}").format(option));
}

// The server's descriptor of its end of the socket.
constexpr int server_socket = 3;

// The command line of the server, in the file system's encoding.
std::vector<std::string> server_command(const PoolSpec& spec) {
    nb::object sys = py::import("sys");
    nb::object executable = sys.attr("executable");
    if (!py::truthy(executable))
        raise_broken_pool("cannot start the worker server: the interpreter's executable is unknown");
    nb::object found = py::import("importlib.util").attr("find_spec")(spec.entry);
    nb::object origin = found.is_none() ? nb::none() : nb::object(found.attr("origin"));
    if (origin.is_none()) py::raise(PyExc_ImportError, "cannot find the worker server's module " + spec.entry);

    nb::list argv = py::new_list();
    argv.append(executable);
    add_interpreter_flags(argv);
    argv.append(origin);
    argv.append(py::text(std::to_string(server_socket)));
    argv.append(py::text(spec.module_name));
    // The server imports from where this process imports.
    nb::object path = py::check(PySequence_List(nb::object(sys.attr("path")).ptr()));
    for (nb::handle entry : nb::borrow<nb::list>(path))
        if (PyUnicode_Check(entry.ptr())) argv.append(entry);

    nb::object fsencode = py::import("os").attr("fsencode");
    std::vector<std::string> command;
    for (nb::handle arg : argv) {
        nb::object encoded = fsencode(arg);
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0) py::raise_current();
        command.emplace_back(data, static_cast<size_t>(size));
        if (command.back().find('\0') != std::string::npos) py::raise(PyExc_ValueError, "embedded null byte");
    }
    return command;
}

// Starts the server: 0 and the socket to it in `channel`, or the error of
// the start. No Python code runs here, so with the GIL held the start is one
// step for every other thread of this interpreter and for its signal
// handlers: none can fork, start or stop a server in the middle of it.
// posix_spawn hands the outcome of the exec back without a pipe that a child
// forked meanwhile could hold open. The server gets its end of the socket as
// descriptor `server_socket`, /dev/null as its input, this process's output
// and error, no other descriptor, and a session of its own: a ^C at the
// terminal is the caller's to handle; the server ends when the caller's end
// of the socket closes.
int spawn_server(const std::vector<std::string>& command, Inherited state, std::shared_ptr<Channel>& channel) {
    Fd ours, theirs;
    if (int error = make_socket_pair(ours, theirs)) return error;
    if (theirs.fd == server_socket) {
        // dup2 onto itself would leave it close-on-exec.
        Fd moved(fcntl(theirs.fd, F_DUPFD_CLOEXEC, server_socket + 1));
        if (moved.fd < 0) return errno;
        std::swap(theirs.fd, moved.fd);
    }
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions)) return error;
    if (int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    int error = posix_spawn_file_actions_adddup2(&actions, theirs.fd, server_socket);
    if (!error) error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, server_socket + 1);
#endif
#ifdef POSIX_SPAWN_SETSID
    if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
    pid_t pid = -1;
    if (!error) error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error) return error;
    channel = std::make_shared<Channel>(ours.fd, pid, std::move(state));
    ours.fd = -1;
    return 0;
}

// The current server gives way: it takes no new job (its socket is shut for
// writing: a send on it fails as on a server that has gone, and the server
// reads the end of its jobs), finishes the jobs it has taken and ends. It is
// reaped now if it has ended, else later (by `reap_retired` or at exit).
void retire_server(PoolSpec& spec) {
    std::shared_ptr<Channel> channel = std::move(spec.server);
    spec.server.reset();
    ::shutdown(channel->fd.fd, SHUT_WR);
    if (!reap_if_ended(*channel->process)) spec.retired.push_back(std::move(channel));
}

void reap_retired(PoolSpec& spec) {
    std::erase_if(spec.retired, [](const std::shared_ptr<Channel>& c) { return reap_if_ended(*c->process); });
}

// Until the process has ended and is reaped, or `timeout_ms` has passed
// (-1: no limit); whether it has. The GIL is let go of while it waits and
// held whenever `reaped` is read or written.
bool wait_for_end(ServerProcess& process, int timeout_ms) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (reap_if_ended(process)) return true;
        int left = 50;
        if (timeout_ms >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeout_ms) return false;
            left = static_cast<int>(std::min<long>(timeout_ms - spent, left));
        }
        py::without_gil([&] {
            // Without a process descriptor, a look every `left` milliseconds.
            pollfd fd{process.pidfd.fd, POLLIN, 0};
            (void)poll(&fd, process.pidfd.fd >= 0 ? 1 : 0, left);
        });
    }
}

// At exit: the sockets of the server and of the servers retired are shut
// down, so that they end (killing any worker still running), and they are
// reaped. Shut down rather than closed: a job being handed over on another
// thread may still hold one. No server starts afterwards.
void stop_server(PoolSpec& spec) {
    spec.stopped = true;
    std::vector<std::shared_ptr<Channel>> servers = std::move(spec.retired);
    spec.retired.clear();
    if (spec.server) servers.push_back(std::move(spec.server));
    spec.server.reset();
    for (const std::shared_ptr<Channel>& channel : servers) ::shutdown(channel->fd.fd, SHUT_RDWR);
    for (const std::shared_ptr<Channel>& channel : servers) {
        ServerProcess& process = *channel->process;
        if (wait_for_end(process, 5000)) continue;
        kill(process.pid, SIGKILL);
        wait_for_end(process, -1);
    }
}

// A forked child shares the parent's sockets to its servers: it closes its
// copies (the parent's servers stay the parent's, and end with the parent
// whatever else of the parent the child holds) and starts its own when it
// needs one. The parent's servers are not the child's to reap.
void drop_servers(PoolSpec& spec) {
    if (spec.server) spec.server->fd.close();
    spec.server.reset();
    for (const std::shared_ptr<Channel>& channel : spec.retired) channel->fd.close();
    spec.retired.clear();
}

// The process-wide hooks, registered with the module (at the first start
// they would meet forks already under way). Forks need nothing of the pool
// before they happen: no start is ever half done when one comes.
void register_hooks(PoolSpec& spec) {
    PoolSpec* s = &spec;
    nb::object drop = function({"_drop_servers", ""}, [s]() -> nb::object {
        drop_servers(*s);
        return nb::none();
    });
    nb::object stop = function({"_stop_server", ""}, [s]() -> nb::object {
        stop_server(*s);
        return nb::none();
    });
    py::import("os").attr("register_at_fork")("after_in_child"_a = drop);
    py::import("atexit").attr("register")(stop);
}

// Whether `channel` reaches a server that runs and may serve a caller in
// the state `now`: not the one that `failed` (seen gone, or refusing jobs),
// not one that has ended, and one started in that very state.
bool usable(const std::shared_ptr<Channel>& channel, const ServerProcess* failed, const Inherited& now) {
    return channel && channel->process.get() != failed && !reap_if_ended(*channel->process) && channel->state == now;
}

// The socket to a running server of this process in the caller's present
// state, started if needed; a server that cannot serve this caller (gone,
// `failed`, or started in another state) is retired unless another thread
// has replaced it already. Only the gathering of the command line runs
// Python code; from the check that no other thread has started a server
// meanwhile to the server's record, nothing does, so no lock is needed and
// no fork or exit finds a start half done.
std::shared_ptr<Channel> server_channel(PoolSpec& spec, const ServerProcess* failed = nullptr) {
    reap_retired(spec);
    if (usable(spec.server, failed, Inherited::now())) return spec.server;
    if (spec.stopped) py::raise(PyExc_RuntimeError, "cannot schedule new futures after interpreter shutdown");
    std::vector<std::string> command = server_command(spec);
    // Python code has run: another thread may have started a server, or
    // changed the process's state.
    Inherited now = Inherited::now();
    if (usable(spec.server, failed, now)) return spec.server;
    if (spec.stopped) py::raise(PyExc_RuntimeError, "cannot schedule new futures after interpreter shutdown");
    std::shared_ptr<Channel> channel;
    if (int error = spawn_server(command, std::move(now), channel)) py::raise_os_error(error, command[0]);
    if (spec.server) retire_server(spec);
    spec.server = channel;
    return channel;
}

// Hands the descriptors of a job to the server, as one byte (`flags`, see
// above) that carries them. 0, or the error of the send.
int send_ends(int server, char flags, const std::vector<int>& fds, int send_flags) {
    iovec iov{&flags, 1};
    alignas(cmsghdr) char buf[CMSG_SPACE(max_descriptors * sizeof(int))];
    std::memset(buf, 0, sizeof buf);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    for (;;) {
        ssize_t r = sendmsg(server, &msg, MSG_NOSIGNAL | send_flags);
        if (r == 1) return 0;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? errno : EIO;
    }
}

// Whether a send's error says that the server has gone (its end is closed).
bool server_gone(int error) {
    return error == EPIPE || error == ECONNRESET;
}

// ---------------------------------------------------------------------------
// One job, as the pool sees it.

struct Job {
    Fd data;                                // the pool's end of the data pair
    Fd control;                             // the pool's end of the control pair
    std::shared_ptr<ServerProcess> server;  // the server's process
    std::string frame;                      // the job, as the worker reads it
    Fd cwd;                                 // the caller's working directory, if it could be opened
    std::vector<Fd> files;                  // the files the job's arguments hold
};

// The kind of the server's report of a worker's end; -1 when none came.
int32_t report_kind(const std::string& ending) {
    if (ending.size() != report_size) return -1;
    int32_t kind;
    std::memcpy(&kind, ending.data(), sizeof kind);
    return kind;
}

std::string describe_ending(const std::string& ending) {
    if (ending.size() != report_size) return "the worker server ended before its worker did";
    int32_t value;
    std::memcpy(&value, ending.data() + sizeof(int32_t), sizeof value);
    switch (report_kind(ending)) {
        case exited:
            return "the worker process exited with code " + std::to_string(value);
        case killed:
            return "the worker process was killed by signal " + std::to_string(value);
        default:
            return std::string("the worker process could not be started: ") + std::strerror(value);
    }
}

PoolSpec* pool_spec = nullptr;

// The working directory of this process as a descriptor, or -1. The worker
// works in this very directory: a relative path names there what it names
// here, also when the directory has been renamed or removed (then it names
// nothing, as here). A caller that cannot open it (no search permission, as
// in another user's home) resolves no relative path itself; its job goes
// without it, and the worker stays where the server is.
int open_working_directory() {
#ifdef O_PATH
    return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// Makes the job's two socket pairs and hands the worker's and the server's
// ends, with the working directory and the job's files, to the server; the
// pool keeps the other ends in `job`. 0, or the error of the send (the job's
// ends closed again).
//
// The GIL stays held from the making of the pairs to the closing of the ends
// handed over, so that no thread of this interpreter forks a child holding
// copies of them. Only a send that would block (the server's queue is full)
// lets go of it; a job never waits for the end of those copies anyway.
int hand_over(const Channel& server, Job& job) {
    Fd worker_data, server_control;
    socket_pair(job.data, worker_data);
    socket_pair(job.control, server_control);
    std::vector<int> fds{worker_data.fd, server_control.fd};
    char flags = 0;
    if (job.cwd.fd >= 0) {
        fds.push_back(job.cwd.fd);
        flags |= with_cwd;
    }
    for (const Fd& file : job.files) fds.push_back(file.fd);
    int error = send_ends(server.fd.fd, flags, fds, MSG_DONTWAIT);
    if (error == EAGAIN || error == EWOULDBLOCK)
        error = py::without_gil([&] { return send_ends(server.fd.fd, flags, fds, 0); });
    if (error) {
        job.data.close();
        job.control.close();
    }
    return error;
}

// Hands `job` to a server that may serve the caller as it is now (see
// `server_channel`); `failed` is a server that could not take it. A server
// found gone on the way is replaced once. Raises the error of the send: a
// server that has gone again as BrokenProcessPool, any other (a limit of the
// system: descriptors in flight, memory) as OSError, the server going on.
void hand_to_server(PoolSpec& spec, Job& job, const ServerProcess* failed) {
    std::shared_ptr<Channel> server = server_channel(spec, failed);
    int error = hand_over(*server, job);
    if (server_gone(error)) {
        // The server has gone since the last job: one more, started afresh.
        server = server_channel(spec, server->process.get());
        error = hand_over(*server, job);
    }
    if (!error) {
        job.server = server->process;
        return;
    }
    if (server_gone(error)) raise_broken_pool("the worker server is not running");
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    py::raise_current();
}

// The server that could not serve a job gives way, unless another thread has
// replaced it already.
void retire_if_current(PoolSpec& spec, const ServerProcess* process) {
    if (spec.server && spec.server->process.get() == process) retire_server(spec);
}

// What the pool has read of an outcome: the header (when it came whole), and
// the payload, either in the bytes object made for it once the header gave
// its length or, past `prealloc_limit`, as it came.
struct Received {
    bool header = false;
    uint8_t kind = 0;
    uint64_t size = 0;
    nb::object buffer;  // bytes of `size`, filled when `filled`
    bool filled = false;
    std::string rest;  // anything after the header not read into `buffer`
};

// The largest payload read straight into its final bytes object; a larger one
// (nothing real comes near) is read as it comes, so a length is never taken
// on trust for an allocation.
constexpr uint64_t prealloc_limit = uint64_t(1) << 30;

// The result of the job, or the exception it ends in (`error` set).
nb::object read_outcome(Received& in, const std::string& ended, bool& error) {
    error = true;
    if (!in.header) {
        if (!in.rest.empty()) return broken_pool("A process in the pool sent a malformed result (" + ended + ")");
        return broken_pool("A process in the pool ended abruptly before it sent its result (" + ended + ")");
    }
    nb::object payload;
    if (in.buffer.is_valid()) {
        if (!in.filled)
            return broken_pool("A process in the pool ended abruptly before it sent its result (" + ended + ")");
        if (!in.rest.empty()) return broken_pool("A process in the pool sent a malformed result");
        payload = in.buffer;
    } else {
        if (in.rest.size() < in.size)
            return broken_pool("A process in the pool ended abruptly before it sent its result (" + ended + ")");
        if (in.rest.size() > in.size) return broken_pool("A process in the pool sent a malformed result");
        payload = nb::bytes(in.rest.data(), in.rest.size());
    }
    if (in.kind > raw_bytes) return broken_pool("A process in the pool sent a malformed result");
    if (in.kind == raw_bytes) {
        error = false;
        return payload;
    }
    nb::object value = py::import("pickle").attr("loads")(payload);
    if (in.kind == pickled_result) {
        error = false;
        return value;
    }
    if (PyExceptionInstance_Check(value.ptr())) return value;
    return broken_pool("A process in the pool sent a malformed result");
}

// One job's traffic as its thread sees it, without the GIL: the job going
// out on the data pair, the outcome coming back on it, the server's report on
// the control pair, and the server's process.
//
// The exchange ends on the report, or once the server has gone; never on the
// end of file of the data pair or of the control pair, since a child forked
// by another thread of this process (or by the worker) may hold a copy of the
// other ends. Once the report has come the worker is reaped, so whatever it
// sent is here already; once the server has gone its workers are killed.
class Exchange {
public:
    explicit Exchange(Job& job) : job_(job) {}

    // Until the outcome's header has come, or the worker has ended.
    void until_header() {
        header_only_ = true;
        while (!ended_ && !in.header) wait();
        receive();
    }
    // Until the worker has ended, then whatever it sent. The payload goes to
    // `payload` when the pool has made a bytes object of the header's size.
    void until_end(char* payload) {
        payload_ = payload;
        header_only_ = false;
        while (!ended_) wait();
        receive();
        in.filled = payload_ && filled_ == in.size;
    }

    Received in;
    bool taken = false;  // the server has reported that it has the job
    std::string ending;  // the server's report of the worker's end; empty when none came

private:
    void wait() {
        bool writing = data_open_ && sent_ < job_.frame.size();
        pollfd fds[3] = {
            {data_open_ ? job_.data.fd : -1, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
            {control_open_ ? job_.control.fd : -1, POLLIN, 0},
            {job_.server ? job_.server->pidfd.fd : -1, POLLIN, 0},
        };
        if (poll(fds, 3, -1) < 0) {
            if (errno != EINTR && errno != EAGAIN) ended_ = true;
            return;
        }
        if (fds[0].revents & POLLOUT) send_job();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) receive();
        if (fds[1].revents) read_report();
        if (fds[2].revents) {
            read_report();  // a report written before the server ended
            ended_ = true;
        }
    }

    // As much of the job as the socket takes now. A worker that has gone
    // leaves it unread: its end still comes.
    void send_job() {
        while (sent_ < job_.frame.size()) {
            ssize_t w =
                ::send(job_.data.fd, job_.frame.data() + sent_, job_.frame.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (w < 0) {
                sent_ = job_.frame.size();
                return;
            }
            sent_ += static_cast<size_t>(w);
        }
    }

    // What the worker has sent so far: the header, then the payload (into
    // `payload_` while it has room, the rest into `in.rest`). Until the pool
    // has made room for the payload, nothing past the header is taken.
    void receive() {
        char buf[1 << 16];
        while (data_open_) {
            char* to;
            size_t room;
            if (!in.header) {
                to = header_ + header_got_;
                room = outcome_header - header_got_;
            } else if (header_only_) {
                return;
            } else if (payload_ && filled_ < in.size) {
                to = payload_ + filled_;
                room = static_cast<size_t>(in.size - filled_);
            } else {
                to = buf;
                room = sizeof buf;
            }
            ssize_t r = ::recv(job_.data.fd, to, room, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                data_open_ = false;
                return;
            }
            size_t n = static_cast<size_t>(r);
            if (!in.header) {
                header_got_ += n;
                if (header_got_ == outcome_header) {
                    in.header = true;
                    in.kind = static_cast<uint8_t>(header_[0]);
                    std::memcpy(&in.size, header_ + 1, sizeof in.size);
                }
            } else if (to == buf) {
                in.rest.append(buf, n);
            } else {
                filled_ += n;
            }
        }
    }

    // The report, once it has come whole. The server's end of the pair
    // closing without one means that the server has gone, or dropped a job
    // it had not taken; a server that had taken the job is ending, and the
    // exchange ends with it, so that it is reaped at once.
    void read_report() {
        while (!ended_ && control_open_) {
            ssize_t r = ::recv(job_.control.fd, report_ + report_got_, sizeof report_ - report_got_, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                control_open_ = false;
                if (!taken || !job_.server || job_.server->pidfd.fd < 0) ended_ = true;
                return;
            }
            report_got_ += static_cast<size_t>(r);
            if (report_got_ < sizeof report_) continue;
            report_got_ = 0;
            int32_t kind;
            std::memcpy(&kind, report_, sizeof kind);
            if (kind == ReportKind::taken) {
                taken = true;
                continue;
            }
            ending.assign(report_, sizeof report_);
            ended_ = true;
        }
    }

    Job& job_;
    size_t sent_ = 0;
    bool data_open_ = true;
    bool control_open_ = true;
    bool ended_ = false;
    bool header_only_ = true;
    char header_[outcome_header];
    size_t header_got_ = 0;
    char* payload_ = nullptr;
    uint64_t filled_ = 0;
    char report_[report_size];
    size_t report_got_ = 0;
};

// One exchange with the worker that `job` was handed to (see Exchange).
void exchange_with_worker(Exchange& exchange) {
    Received& in = exchange.in;
    py::without_gil([&] { exchange.until_header(); });
    if (in.header && in.size <= prealloc_limit) {
        PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(in.size));
        if (buffer)
            in.buffer = nb::steal(buffer);
        else
            PyErr_Clear();  // read as it comes
    }
    // The bytes object is this thread's alone until the future has it.
    char* payload = in.buffer.is_valid() ? PyBytes_AS_STRING(in.buffer.ptr()) : nullptr;
    py::without_gil([&] { exchange.until_end(payload); });
}

// The body of the job's thread: send the job, wait for the outcome and the
// worker's end, complete the future. A job that its server never took (the
// server died before it came to the job, or could not receive it) goes to a
// new server once; only a job that a server has taken fails with it.
void run_job(Job& job, nb::handle future) {
    std::optional<Exchange> exchange;
    std::string ended;
    for (int attempt = 0;; ++attempt) {
        exchange.emplace(job);
        exchange_with_worker(*exchange);
        job.data.close();
        job.control.close();
        const std::string& ending = exchange->ending;
        // A server gone before it reported is reaped as soon as that is seen,
        // not at the next start or at exit.
        bool gone = ending.empty() && job.server && reap_if_ended(*job.server);
        // A server that could not take the job or start its worker gives
        // way: the next job starts a new one rather than meeting the same end.
        if (!exchange->taken || report_kind(ending) == not_started) retire_if_current(*pool_spec, job.server.get());
        if (exchange->taken || !ending.empty() || attempt > 0 || py::truthy(future.attr("cancelled")())) {
            if (exchange->taken || !ending.empty())
                ended = describe_ending(ending);
            else
                ended = gone ? "the worker server ended before it took the job"
                             : "the worker server could not take the job";
            break;
        }
        std::shared_ptr<ServerProcess> refused = std::move(job.server);
        hand_to_server(*pool_spec, job, refused.get());
    }
    job.server.reset();
    std::string().swap(job.frame);
    job.cwd.close();
    job.files.clear();
    if (!py::truthy(future.attr("set_running_or_notify_cancel")())) return;  // cancelled: nobody waits
    bool error = false;
    nb::object value;
    try {
        value = read_outcome(exchange->in, ended, error);
    } catch (nb::python_error& e) {
        value = nb::borrow(e.value());
        error = true;
    }
    future.attr(error ? "set_exception" : "set_result")(value);
}

// The job's thread failed before the future had its outcome (memory ran out
// while the outcome came in, or while the future was set): the worker is
// killed, as for a cancelled job (the server still reaps it), and the future
// fails with the error, so that whoever awaits it is not left waiting.
void fail_job(Job& job, nb::handle future) {
    PyObject* error = py::take_handled_error();
    if (!error) {
        py::set_error_from_current_exception();
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the job's thread failed without an error");
        error = py::fetch_exception();
    }
    nb::object held = nb::steal(error);
    if (job.control.fd >= 0) ::shutdown(job.control.fd, SHUT_WR);
    job.data.close();
    job.control.close();
    job.server.reset();
    if (!py::truthy(future.attr("done")())) future.attr("set_exception")(held);
}

void pool_init(nb::handle self) {
    nb::setattr(self, "_shut", nb::bool_(false));
    nb::setattr(self, "_jobs", py::new_list());
}

// The job's arguments as they are pickled. A binary file open for reading
// (what `open(path, "rb")` gives) goes to the worker as the open file itself:
// the job keeps a copy of its descriptor, which travels with the job, and the
// worker gets a file over the same open file description (sharing its
// position) under the same name; None stands in its place meanwhile, and
// `files` lists (argument index, name). So the caller opens the file, with
// its own rights, root, working directory and path encoding, and the worker
// resolves no path.
nb::tuple arguments_sent(nb::args args, Job& job, nb::list files) {
    nb::object reader = py::import_attr("io", "BufferedReader");
    nb::list sent = py::new_list();
    Py_ssize_t index = 0;
    for (nb::handle arg : args) {
        int is_file = PyObject_IsInstance(arg.ptr(), reader.ptr());
        if (is_file < 0) py::raise_current();
        if (!is_file) {
            sent.append(arg);
            ++index;
            continue;
        }
        if (job.files.size() == max_files)
            py::raise(PyExc_ValueError, "a job takes at most " + std::to_string(max_files) + " files");
        int fd = PyObject_AsFileDescriptor(arg.ptr());
        if (fd < 0) py::raise_current();
        Fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (copy.fd < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            py::raise_current();
        }
        job.files.push_back(std::move(copy));
        files.append(nb::make_tuple(index++, nb::object(arg.attr("name"))));
        sent.append(nb::none());
    }
    return nb::borrow<nb::tuple>(py::check(PyList_AsTuple(sent.ptr())));
}

nb::object pool_submit(nb::handle self, nb::object fn, nb::args args, nb::kwargs kwargs) {
    if (py::truthy(self.attr("_shut"))) py::raise(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
    PoolSpec& spec = *pool_spec;
    auto job = std::make_shared<Job>();
    nb::list files = py::new_list();
    nb::object call = pickle_dumps(nb::make_tuple(fn, arguments_sent(args, *job, files), kwargs));
    nb::object path = py::check(PySequence_List(nb::object(py::import("sys").attr("path")).ptr()));
    {
        nb::object payload = pickle_dumps(nb::make_tuple(path, call, files));
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(payload.ptr(), &data, &size) < 0) py::raise_current();
        uint64_t n = static_cast<uint64_t>(size);
        job->frame.reserve(sizeof n + static_cast<size_t>(size));
        job->frame.append(reinterpret_cast<const char*>(&n), sizeof n).append(data, static_cast<size_t>(size));
    }
    job->cwd.fd = open_working_directory();
    hand_to_server(spec, *job, nullptr);

    nb::object future = py::import_attr("concurrent.futures", "Future")();
    // Cancelling the future kills its worker: the server reads the end of
    // the control pair as that request.
    future.attr("add_done_callback")(function({"_cancel_worker", "future"}, [job](nb::handle f) -> nb::object {
        if (job->control.fd >= 0 && py::truthy(f.attr("cancelled")())) ::shutdown(job->control.fd, SHUT_WR);
        return nb::none();
    }));
    nb::object target = function({"_run_job", ""}, [job, future]() -> nb::object {
        try {
            run_job(*job, future);
        } catch (...) {
            py::rethrow_forced_unwind();
            fail_job(*job, future);
        }
        return nb::none();
    });
    nb::object thread = py::import("threading").attr("Thread")("target"_a = target, "name"_a = spec.thread_name);
    try {
        thread.attr("start")();
    } catch (...) {
        core::py::rethrow_forced_unwind();
        // Nothing will wait for the worker: the server kills it now. The job's
        // descriptors close with the job, once nothing holds it (an interrupt
        // while start() waits may come after the thread has started).
        ::shutdown(job->control.fd, SHUT_WR);
        throw;
    }
    // Only a started thread is joined at shutdown.
    nb::borrow<nb::list>(self.attr("_jobs")).append(nb::make_tuple(future, thread));
    return future;
}

nb::object pool_shutdown(nb::handle self, bool wait, bool cancel_futures) {
    nb::setattr(self, "_shut", nb::bool_(true));
    nb::list jobs = nb::borrow<nb::list>(self.attr("_jobs"));
    if (cancel_futures)
        for (nb::handle job : jobs) nb::borrow<nb::tuple>(job)[0].attr("cancel")();
    if (wait)
        for (nb::handle job : jobs) nb::borrow<nb::tuple>(job)[1].attr("join")();
    return nb::none();
}

// ---------------------------------------------------------------------------
// The server: a fresh interpreter that forks one worker per job.

int child_signals[2] = {-1, -1};

extern "C" void on_child_signal(int) {
    int saved = errno;
    char byte = 0;
    ssize_t ignored = ::write(child_signals[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// The server starts with the signal state of the thread that started it, as
// exec keeps it: a caller that takes its signals with sigwait or signalfd has
// them blocked, and a caller may ignore some. With SIGCHLD blocked the server
// would never learn that a worker has ended. The server, and every worker it
// forks, starts as a fresh interpreter does: nothing blocked, nothing ignored
// but what the interpreter ignores itself.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    nb::object signal = py::import("signal");
    nb::object ignore = signal.attr("SIG_IGN");
    for (nb::handle number : signal.attr("valid_signals")()) {
        long n = PyLong_AsLong(number.ptr());
        if (n == SIGPIPE || n == SIGXFSZ) continue;
        if (!nb::object(signal.attr("getsignal")(number)).is(ignore)) continue;
        signal.attr("signal")(number, signal.attr(n == SIGINT ? "default_int_handler" : "SIG_DFL"));
    }
}

class Server {
public:
    explicit Server(int control) : control_(control), pid_(getpid()) {}
    void run();

private:
    enum Request { a_job, no_more_jobs, broken };
    Request receive();
    void start_worker(int data, int control, int cwd, const std::vector<int>& files);
    [[noreturn]] void work(int data, int control, int cwd, const std::vector<int>& files);
    void reap();
    static void report(int control, int32_t kind, int32_t value);

    struct Worker {
        int control;
        bool killed;
    };
    int control_;
    pid_t pid_;
    std::map<pid_t, Worker> workers_;
};

void Server::run() {
    reset_signals();
    // What every worker needs besides the module: loaded once, here.
    py::import("pickle");
    if (pipe(child_signals) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        py::raise_current();
    }
    for (int fd : child_signals) {
        set_cloexec(fd);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_child_signal;
    action.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);

    std::vector<pollfd> fds;
    std::vector<pid_t> watched;
    // Until the pool shuts its writing side: then this server has been
    // retired, takes no new job and ends once its workers have ended.
    bool taking = true;
    for (;;) {
        fds.assign({{control_, static_cast<short>(taking ? POLLIN : 0), 0}, {child_signals[0], POLLIN, 0}});
        watched.clear();
        for (auto& [pid, worker] : workers_) {
            if (worker.killed) continue;
            fds.push_back({worker.control, POLLIN, 0});
            watched.push_back(pid);
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            char buf[64];
            while (::read(child_signals[0], buf, sizeof buf) > 0) {}
            reap();
        }
        // The pool has closed its side of a control pair: the job was
        // cancelled, or its thread has gone.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = workers_.find(watched[i - 2]);
            if (it == workers_.end() || it->second.killed) continue;
            kill(it->first, SIGKILL);
            it->second.killed = true;
        }
        // Both sides closed: the process that started the server has gone or
        // stops it (at exit), and so have its jobs.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        if (taking && (fds[0].revents & POLLIN)) {
            Request request = receive();
            if (request == broken) break;
            if (request == no_more_jobs) taking = false;
        }
        if (!taking && workers_.empty()) break;
    }
    for (auto& [pid, worker] : workers_) kill(pid, SIGKILL);
    for (auto& [pid, worker] : workers_) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        ::close(worker.control);
    }
    workers_.clear();
}

// One request: a byte carrying the descriptors of a job (see the top). A job
// that came whole is reported taken before its worker starts; one whose
// descriptors this process could not take in (its own limit on them) is
// dropped, and its pool hands it to another server.
Server::Request Server::receive() {
    char flags;
    iovec iov{&flags, 1};
    alignas(cmsghdr) char buf[CMSG_SPACE(max_descriptors * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
    int recv_flags = 0;
#ifdef MSG_CMSG_CLOEXEC
    recv_flags |= MSG_CMSG_CLOEXEC;
#endif
    ssize_t r;
    do {
        r = recvmsg(control_, &msg, recv_flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return no_more_jobs;
    if (r < 0) return broken;
    std::vector<int> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            received.push_back(fd);
        }
    }
    size_t fixed = (flags & with_cwd) ? 3 : 2;
    if (received.size() < fixed || received.size() > fixed + max_files || (msg.msg_flags & MSG_CTRUNC)) {
        for (int fd : received) ::close(fd);
        return a_job;
    }
    report(received[1], taken, 0);
    std::vector<int> files(received.begin() + static_cast<std::ptrdiff_t>(fixed), received.end());
    start_worker(received[0], received[1], fixed == 3 ? received[2] : -1, files);
    return a_job;
}

void Server::start_worker(int data, int control, int cwd, const std::vector<int>& files) {
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        work(data, control, cwd, files);
    }
    int error = errno;
    PyOS_AfterFork_Parent();
    ::close(data);
    if (cwd >= 0) ::close(cwd);
    for (int fd : files) ::close(fd);
    if (pid < 0) {
        report(control, not_started, error);
        ::close(control);
        return;
    }
    workers_[pid] = {control, false};
}

// The job's arguments with each file sent put back in its place: a binary
// file over the descriptor received, named as the caller's file is, and
// listed in `opened`.
nb::object arguments_received(nb::handle args, nb::handle sent, const std::vector<int>& files, nb::list opened) {
    if (PyList_Size(sent.ptr()) == 0) return nb::borrow(args);
    nb::list with_files = nb::borrow<nb::list>(py::check(PySequence_List(args.ptr())));
    nb::object open = py::import_attr("io", "open");
    size_t next = 0;
    for (nb::handle slot : sent) {
        if (next == files.size()) py::raise(PyExc_ValueError, "a job's file did not come with it");
        nb::object file = open(files[next++], "rb");
        opened.append(file);
        file.attr("raw").attr("name") = slot[1];
        Py_ssize_t index = PyLong_AsSsize_t(nb::object(slot[0]).ptr());
        if (index == -1 && PyErr_Occurred()) py::raise_current();
        if (PySequence_SetItem(with_files.ptr(), index, file.ptr()) < 0) py::raise_current();
    }
    return py::check(PyList_AsTuple(with_files.ptr()));
}

// The job's outcome: its result, or the exception it raised (the pickling
// error when that exception cannot be pickled). It runs in the caller's
// working directory `cwd` (-1: the server's), with the files `files`.
Outcome run_call(const std::string& job, int cwd, const std::vector<int>& files) {
    // The job's files are the worker's to close once the job has returned or
    // raised, as the caller closes its own.
    nb::object opened;
    auto close_files = [&] {
        if (!opened.is_valid()) return;
        for (nb::handle file : opened) {
            PyObject* done = PyObject_CallMethod(file.ptr(), "close", nullptr);
            if (done)
                Py_DECREF(done);
            else
                PyErr_Clear();
        }
    };
    try {
        if (cwd >= 0 && fchdir(cwd) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            py::raise_current();
        }
        nb::object frame = pickle_loads(job.data(), job.size());
        nb::object path = frame[0], call_bytes = frame[1];
        if (PySys_SetObject("path", py::check(PySequence_List(path.ptr())).ptr()) < 0) py::raise_current();
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(call_bytes.ptr(), &data, &size) < 0) py::raise_current();
        nb::tuple call = nb::borrow<nb::tuple>(pickle_loads(data, static_cast<size_t>(size)));
        opened = py::new_list();
        nb::object args = arguments_received(call[1], frame[2], files, nb::borrow<nb::list>(opened));
        nb::object result = py::check(PyObject_Call(call[0].ptr(), args.ptr(), call[2].ptr()));
        close_files();
        if (PyBytes_CheckExact(result.ptr())) return {raw_bytes, result};
        return {pickled_result, pickle_dumps(result)};
    } catch (...) {
        core::py::rethrow_forced_unwind();
        py::set_error_from_current_exception();
    }
    nb::object error = nb::steal(py::fetch_exception());
    close_files();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return {pickled_error, pickle_dumps(error)};
        } catch (...) {
            core::py::rethrow_forced_unwind();
            py::set_error_from_current_exception();
            error = nb::steal(py::fetch_exception());
        }
    }
    PyErr_Clear();
    return {pickled_error, nb::object()};
}

void flush_standard_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (!stream || stream == Py_None) continue;
        PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
        if (done)
            Py_DECREF(done);
        else
            PyErr_Clear();
    }
}

void Server::work(int data, int control, int cwd, const std::vector<int>& files) {
#ifdef __linux__
    // A worker never outlives its server: once the server has gone, nothing
    // else would stop it, and its pool fails the job at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_) _exit(1);
#endif
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    // Nothing of the server's stays open here: a control pair held by a
    // worker would keep its pool waiting for the worker's end.
    ::close(control_);
    ::close(child_signals[0]);
    ::close(child_signals[1]);
    for (auto& [pid, worker] : workers_) ::close(worker.control);
    ::close(control);

    int status = 1;
    uint64_t n;
    if (read_exact(data, &n, sizeof n) && n <= max_job) {
        std::string job(static_cast<size_t>(n), '\0');
        if (read_exact(data, job.data(), job.size())) {
            Outcome outcome = run_call(job, cwd, files);
            if (outcome.payload.is_valid() && send_outcome(data, outcome)) status = 0;
        }
    }
    // The job's files, and whatever else it opened, close with the process.
    flush_standard_streams();
    _exit(status);
}

void Server::reap() {
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        auto it = workers_.find(pid);
        if (it == workers_.end()) continue;
        if (WIFEXITED(status))
            report(it->second.control, exited, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            report(it->second.control, killed, WTERMSIG(status));
        else
            continue;
        ::close(it->second.control);
        workers_.erase(it);
    }
}

void Server::report(int control, int32_t kind, int32_t value) {
    int32_t ending[2] = {kind, value};
    write_all(control, ending, sizeof ending);
}

}  // namespace

nb::object define_fork_pool(nb::handle module, const char* class_name, const char* entry_module) {
    py::import("concurrent.futures.process");  // see broken_pool
    pool_spec = new PoolSpec();                // for the life of the process
    pool_spec->module_name = module_name(module);
    pool_spec->entry = entry_module;
    pool_spec->thread_name = std::string(class_name) + " job";
    register_hooks(*pool_spec);

    def(
        module, "_serve_forks", "fd",
        [](std::int64_t fd) -> nb::object {
            Server(static_cast<int>(fd)).run();
            return nb::none();
        },
        "Serve the process pool's jobs on the socket `fd`, one forked worker each, until it closes.");

    ClassBuilder b(module, class_name, {py::import_attr("concurrent.futures", "Executor")},
                   "A process pool for one load: each job runs in a worker forked from a server process of this "
                   "module's own, which has this module loaded and never imports the caller's main module.");
    b.def("__init__", "self", [](nb::handle self) -> nb::object {
        pool_init(self);
        return nb::none();
    });
    b.def("submit", "self, fn, /, *args, **kwargs", pool_submit);
    b.def("shutdown", "self, wait=True, *, cancel_futures=False", pool_shutdown);
    return b.finish();
}

}  // namespace core
