// A process pool whose workers fork from a server process of the module's own.
//
// The interpreter's process pools start every worker either as a fresh
// interpreter or from the global fork server, and both import the caller's
// main module again in the worker: slow for a one-job pool, and a script
// without a main guard runs itself again there. This pool never imports the
// main module and never touches multiprocessing's global state (start
// method, global fork server, its preload).
//
// The server is a fresh interpreter (spawned, so forking it copies no lock of
// the caller's threads), started at the first job of a process, and again
// whenever a job finds the caller no longer in the state the server started
// in: its credentials (user and group ids, supplementary groups), its root
// directory and its resource limits are compared at each job, so that no
// worker acts with rights, a root or limits the caller has since given up or
// changed. A server replaced while it runs takes no new job, finishes those
// it has taken and ends. A start is one step that runs no Python code, so a
// fork or a signal handler never meets it half done, and no lock guards it.
// The server runs the entry module given to `define_fork_pool`, which imports
// the module that defined the pool (so the workers have it loaded already)
// and calls its `_serve_forks`. It starts from a clean signal state whatever
// the starting thread had blocked or ignored, forks one worker per job and
// reaps it. It ends when the process that started it closes its end of the
// server's socket (at exit, or by dying); a worker never outlives it. The
// process that started it reaps it as soon as it sees it gone (a job that was
// waiting on it, the next start, or exit), and starts no server once its exit
// hook has stopped this one.
//
// One job, one worker, over two socket pairs that the pool hands the server:
//   data:    pool <-> worker. The pool writes the job (its import path and
//            the pickled call); the worker writes the outcome (the result or
//            the exception raised) and exits.
//   control: pool <-> server. The server writes how the worker ended once it
//            has reaped it; the pool shutting down its writing side asks the
//            server to kill the worker (a cancelled job).
// With them go the caller's working directory as a descriptor, when the
// caller can open it (the worker runs in that very directory, so a relative
// path names what it names for the caller, and nothing where it names nothing
// for the caller: a removed directory), and the binary files open for reading
// that the job is given as arguments: the caller opens a file, with its own
// rights, root, working directory and path encoding, and the worker reads it
// without resolving any path.
// The server reports that it has taken a job before it starts the worker: a
// job handed to a server that died, or could not take it in, before that goes
// to a new server; only a job a server has taken fails with it.
// The job's future completes on the server's report, or as soon as the server
// has gone: never on the end of file of a descriptor, which a child forked by
// another thread may hold a copy of. So a finished future means a reaped
// worker (or, when the server died, one the system has killed), and a worker
// that ends without a complete outcome fails the future with
// BrokenProcessPool; nothing a worker sends, and no fork anywhere, can make
// the pool wait for ever.
//
// The pool is a concurrent.futures.Executor: `loop.run_in_executor(pool, fn,
// *args)` runs fn(*args) in a worker, `shutdown(wait=True)` waits for every
// job's worker to be reaped, and cancelling a job's future kills its worker.
// A job that cannot be handed over raises at `submit`: the error of the send,
// or of the thread that would wait for the job.
#pragma once

#include "core/py.hpp"

namespace core {

// Defines on `module` the executor class `class_name` and the function
// `_serve_forks(fd)` that the server runs; `entry_module` is the dotted name
// of the small Python module that starts the server (it imports `module`
// and calls `_serve_forks`). Returns the class.
nb::object define_fork_pool(nb::handle module, const char* class_name, const char* entry_module);

}  // namespace core
