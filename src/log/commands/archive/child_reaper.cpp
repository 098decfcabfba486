// Stopping and collecting the `tail` children of live tails. A tail that
// ends hands its child to one thread per process, which terminates it, kills
// it if it still runs at that moment, and reaps it once it has ended. The
// event loop never waits for a child, nor pays for the signals (a signalled
// child may run its exit on the sender's processor before the sender goes
// on); the children are reaped whether the loop still runs, has stopped or
// has been closed. At interpreter exit the children still ending are waited
// for, for a bounded time, so that none is left to whatever adopts orphans
// (which need not reap them).
//
// The thread calls no Python, takes no lock and blocks every signal: it
// cannot stall the interpreter, leave a lock held in a forked child or take
// a signal meant for the interpreter's handlers. It is handed process ids
// through a pipe and lives until the process ends. Nothing but this thread
// reaps a child handed to it, so its pid cannot be reused while the thread
// may still signal it.
//
// A forked child has neither the thread nor the children, only copies of
// the pipes' ends. It drops them in the C library's fork handler, which runs
// in the child before the fork returns, so before any code of the child can
// close a descriptor and open another under the same number; after that the
// child never uses the parent's numbers, and its first stop starts a thread
// of its own. A process forked some way that runs no fork handler forgets
// the numbers it inherited without closing them: they may be anything by
// then.
#include "log/commands/archive/archive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

namespace vyrex::archive {
namespace {

// How often the thread looks at children that have not ended yet (ms). A
// killed child ends within moments; the pause only bounds the thread's cost.
constexpr int kRecheckMs = 5;
// How long the interpreter's exit waits for the children still ending (ms).
constexpr int kExitWaitMs = 5000;
// Handed to the reaper in place of a pid: answer once no child is ending.
constexpr pid_t kReportWhenDone = 0;

// The reaper of this process. Only threads holding the GIL change it (one at
// a time, and once per process); the fork handlers read it from whichever
// thread forks. The thread is given the two ends it uses when it starts.
struct Reaper {
    std::atomic<pid_t> owner{0};          // the process whose thread reads `pids`
    std::atomic<int> pids[2] = {-1, -1};  // pids for the thread
    std::atomic<int> done[2] = {-1, -1};  // a byte from the thread once nothing is ending
};
Reaper reaper;
// Set before each fork: whether the forking process's own thread holds the
// ends, which are then the child's copies of them at the fork.
thread_local bool forking_owner = false;

bool reaped(pid_t pid) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) return false;  // looked at again next time
    return r != 0;                              // reaped, or not a child of this process (any more)
}

void* reap(void* arg) {
    int* ends = static_cast<int*>(arg);
    int pids = ends[0], done = ends[1];
    delete[] ends;
    std::vector<pid_t> ending;
    bool report = false;
    for (;;) {
        pollfd p{pids, POLLIN, 0};
        int ready = ::poll(&p, 1, ending.empty() ? -1 : kRecheckMs);
        if (ready > 0) {
            pid_t got[512];
            ssize_t n = ::read(pids, got, sizeof got);
            if (n == 0) break;  // nobody can hand over any more
            for (ssize_t i = 0; i < n / ssize_t(sizeof(pid_t)); ++i) {
                if (got[i] == kReportWhenDone) {
                    report = true;
                    continue;
                }
                // Terminate; then, with no pause in between, kill it if it still runs.
                ::kill(got[i], SIGTERM);
                if (!reaped(got[i])) {
                    ::kill(got[i], SIGKILL);
                    ending.push_back(got[i]);
                }
            }
        }
        std::erase_if(ending, reaped);
        if (report && ending.empty()) {
            report = false;
            char byte = 0;
            while (::write(done, &byte, 1) < 0 && errno == EINTR) {}
        }
    }
    ::close(pids);
    ::close(done);
    return nullptr;
}

// The state of a process that has no thread yet.
void forget_ends() {
    reaper.owner = 0;
    for (auto* end : {&reaper.pids[0], &reaper.pids[1], &reaper.done[0], &reaper.done[1]}) *end = -1;
}

// Both ends close on exec; `write_end_non_blocking` makes a full pipe fail a
// write rather than hold up its writer.
void make_pipe(int fds[2], bool write_end_non_blocking) {
    if (::pipe2(fds, O_CLOEXEC) < 0) core::py::raise_os_error(errno, "child reaper");
    if (!write_end_non_blocking) return;
    int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        core::py::raise_os_error(err, "child reaper");
    }
}

void start_reaper() {
    int pids[2], done[2];
    make_pipe(pids, true);
    try {
        make_pipe(done, false);
    } catch (...) {
        ::close(pids[0]);
        ::close(pids[1]);
        throw;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread is born with every signal blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, reap, new int[2]{pids[0], done[1]});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        for (int fd : {pids[0], pids[1], done[0], done[1]}) ::close(fd);
        core::py::raise_os_error(err, "child reaper");
    }
    reaper.pids[0] = pids[0];
    reaper.pids[1] = pids[1];
    reaper.done[0] = done[0];
    reaper.done[1] = done[1];
    reaper.owner = ::getpid();  // last: a fork before this finds no ends to drop
}

// The fork handlers: nothing but a system call or two, as in any fork
// handler. The ends are the owner's for the rest of its life once `owner`
// is set, so a fork after that finds them as they were noted here.
void note_owner_at_fork() {
    forking_owner = reaper.owner == ::getpid();
}

void drop_ends_in_child() {
    if (forking_owner)
        for (auto* end : {&reaper.pids[0], &reaper.pids[1], &reaper.done[0], &reaper.done[1]}) ::close(*end);
    forget_ends();
}

void hand_over(pid_t value) {
    ssize_t n;
    do n = ::write(reaper.pids[1], &value, sizeof value);
    while (n < 0 && errno == EINTR);
    if (n < 0) core::py::raise_os_error(errno, "child reaper");
}

// At interpreter exit: waits, without the GIL and for a bounded time, until
// the thread has reaped every child handed to it.
nb::object reap_at_exit() {
    if (reaper.owner != ::getpid()) return nb::none();  // nothing was handed over in this process
    hand_over(kReportWhenDone);
    int done = reaper.done[0];
    core::py::without_gil([done] {
        pollfd p{done, POLLIN, 0};
        int ready;
        do ready = ::poll(&p, 1, kExitWaitMs);
        while (ready < 0 && errno == EINTR);
        char byte;
        if (ready > 0) (void)::read(done, &byte, 1);
    });
    return nb::none();
}

}  // namespace

void stop_and_reap(pid_t pid) {
    if (reaper.owner != ::getpid()) {
        // Numbers inherited through a fork that ran no fork handler: forgotten, never closed.
        forget_ends();
        start_reaper();
    }
    hand_over(pid);
}

void register_reaper_hooks() {
    core::py::import_attr("atexit", "register")(core::function({"reap_stopped_children", ""}, reap_at_exit));
    if (int err = ::pthread_atfork(note_owner_at_fork, nullptr, drop_ends_in_child); err != 0)
        core::py::raise_os_error(err, "child reaper");
}

}  // namespace vyrex::archive
