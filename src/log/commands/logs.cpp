// vyrex.log.commands.logs: the `vyrex logs` command. `view` serves a job
// archive or a running job to a browser through the local viewer; `list` is
// retired and only says so.
//
// Loading the module applies the package's logging configuration to the
// whole process. Every module-level name is looked up when it is used, so
// callers and tests that patch the module (its openers, its socket module,
// the viewer class) are honoured.
#include "core/hosts.hpp"
#include "core/module.hpp"
#include "core/py.hpp"
#include "core/pyclass.hpp"

#include <cerrno>
#include <string>

namespace vyrex::logs {
namespace {

// Turns command-line options into a listening socket, a viewer server and a URL, which is logged
// and, unless switched off, opened in a browser. view_run drives the whole path and reaches the
// host name, IP, browser and callback helpers through Python attributes of self, so overriding one
// of them in a subclass takes effect. Options are declared when the command object is built and
// read back from the parsed arguments at run time. The functions share no C++ state except the
// handle to the Python module, whose names are put in place while the module loads.
constexpr const char* kModule = "vyrex.log.commands.logs";

// `_guess_ip` asks the system which interface the default route leaves by.
// A UDP connect sends nothing; any address reached only through the default
// route serves (this one is reserved for documentation).
constexpr const char* kRouteProbeAddress = "198.51.100.1";

// Every lookup through core::py::global in these functions goes through this handle, so the module
// body assigns it before doing anything else.
core::Kept module;

// Fetches the logger anew on each call instead of caching it. The name exists only once
// configure_logging has stored it.
nb::object logger() {
    return core::py::global(module, "logger");
}

// `format % value`, through the interpreter.
nb::str percent(const char* format, nb::handle value) {
    // This follows the rules of Python's % operator, so a tuple passed as value would be spread
    // over several placeholders. Callers pass one plain object for one %s: the format "Default to:
    // %s" with the integer 0 gives "Default to: 0".
    PyObject* s = PyUnicode_Format(core::py::text(format).ptr(), value.ptr());
    if (!s) core::py::raise_current();
    // PyUnicode_Format returns a new reference, so it is stolen here; borrowing it would leak the
    // string.
    return nb::steal<nb::str>(s);
}

// For log messages only: words are joined without quoting, so an argument containing a space can
// no longer be told from two arguments. Each item must be a str, otherwise join raises TypeError.
nb::object joined(nb::handle words) {
    return core::py::text(" ").attr("join")(words);
}

// --- ViewSubcommand.__init__ ----------------------------------------------------

void view_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // The base initializer has to run first, because the options below are added to self.parser,
    // which this function does not create.
    core::super(core::py::global(module, "ViewSubcommand"), self).attr("__init__")(*args, **kwargs);

    nb::object add = self.attr("parser").attr("add_argument");
    // These are the Python types str and int themselves, which the parser calls to convert the
    // text of an option. They are borrowed, so the wrapper takes its own reference.
    nb::object str_type = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::object int_type = nb::borrow((PyObject*)&PyLong_Type);
    nb::object cfg = core::py::global(module, "cfg");

    // With nargs "?" the path may be left out; the value is then None, which chosen_path takes as
    // a request for the newest one found.
    add("archive", nb::arg("nargs") = "?", nb::arg("type") = str_type, nb::arg("metavar") = "[archive/runinfo_dir]",
        nb::arg("help") = "Archive zip file or runinfo directory to open and view. ");
    add("--latest", nb::arg("action") = "store_true", nb::arg("default") = false,
        nb::arg("help") = "If provided, open last archive file, else, open result list page.");
    // The default is read from the configuration when the command object is constructed, so a
    // later change of the configuration does not affect an existing parser.
    add("--host", nb::arg("type") = str_type,
        nb::arg("default") = cfg.attr("get")(core::py::global(module, "CFG_LOGS_SERVER_HOST"),
                                             core::py::global(module, "DEFAULT_LOGS_SERVER_HOST")),
        nb::arg("metavar") = "[host]",
        nb::arg("help") = percent("Host interface to bind to.\nDefault to: %s",
                                  core::py::global(module, "DEFAULT_LOGS_SERVER_HOST")));
    // Argparse also applies type to a default that is a string, so a configured "8080" arrives as
    // the integer 8080. The built-in default 0 lets the system pick a free port.
    add("--port", nb::arg("type") = int_type,
        nb::arg("default") = cfg.attr("get")(core::py::global(module, "CFG_LOGS_SERVER_PORT"),
                                             core::py::global(module, "DEFAULT_LOGS_SERVER_PORT")),
        nb::arg("metavar") = "[port]",
        nb::arg("help") = percent("Interface port to bind to.\n Default to: %s",
                                  core::py::global(module, "DEFAULT_LOGS_SERVER_PORT")));
    // Affects the displayed URL and the accepted host names, not the interface the socket binds
    // to.
    add("--hostname", nb::arg("type") = str_type, nb::arg("metavar") = "[hostname]",
        nb::arg("help") = "Displayed hostname for logviewer/liveview.");
    // Takes precedence over --hostname when the URL is chosen, although the host name is still
    // accepted in requests.
    add("--displayed-url", nb::arg("dest") = "displayed_url", nb::arg("type") = str_type,
        nb::arg("help") = "Displayed url for logviewer/liveview, for example, http://<hostname>:<port>");
    add("--reuse-port", nb::arg("dest") = "reuse_port", nb::arg("action") = "store_true", nb::arg("default") = false,
        nb::arg("help") = "Flag when set, reuses a TCL port in TIME_WAIT state");
    // The flag is stored inverted: giving --no-browser sets open_browser to false, and leaving it
    // out keeps it true.
    add("--no-browser", nb::arg("dest") = "open_browser", nb::arg("action") = "store_false", nb::arg("default") = true,
        nb::arg("help") = "Flag to turn off the default behavior of opening a new browser window.");
    add("--liveview", nb::arg("action") = "store_true", nb::arg("default") = false,
        nb::arg("help") = "Flag to enable liveview.");
    // The three callback options are read only in live view, and the token and job uid matter only
    // when a callback URL is given.
    add("--callback-url", nb::arg("dest") = "callback_url", nb::arg("type") = str_type,
        nb::arg("help") = "Specify orbello callback url for jenkins run.");
    add("--callback-token", nb::arg("dest") = "callback_token", nb::arg("type") = str_type,
        nb::arg("help") = "Specify orbello token for jenkins run.");
    add("--job-uid", nb::arg("dest") = "job_uid", nb::arg("type") = str_type, nb::arg("default") = "",
        nb::arg("help") = "Specify job_uid for orbello.");
    add("--keepalive", nb::arg("action") = "store_true", nb::arg("default") = false,
        nb::arg("help") = "Keep log viewer server alive after the run finishes.");
}

// --- ViewSubcommand.run -----------------------------------------------------------

// `error`, raised with `cause` as its cause (the error it explains).
[[noreturn]] void raise_explaining(nb::handle error, nb::python_error* cause) {
    // PyException_SetCause and PyException_SetContext each steal a reference. Py_NewRef supplies
    // the one for the cause and release() hands over the one held by original, so the counts
    // balance. With a null cause the error is raised unchained.
    if (cause) {
        nb::object original = nb::borrow(cause->value());
        PyException_SetCause(error.ptr(), Py_NewRef(original.ptr()));
        PyException_SetContext(error.ptr(), original.release().ptr());
    }
    // Because the value is already an instance of the given type, Python raises that very object,
    // keeping the attributes and the cause set on it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    core::py::raise_current();
}

// FileNotFoundError(path), which says what is wrong when shown: "[Errno 2]
// No such file or directory: '<path>'". Its one argument stays the path.
[[noreturn]] void raise_missing(nb::handle path) {
    // OSError fills in errno, strerror and filename only when it is constructed with at least two
    // arguments. With the path as the single argument they stay unset, so they are assigned by
    // hand below.
    nb::object error = core::py::check(PyObject_CallOneArg(PyExc_FileNotFoundError, core::py::str(path).ptr()));
    error.attr("errno") = ENOENT;
    error.attr("strerror") = core::py::global(module, "os").attr("strerror")(ENOENT);
    error.attr("filename") = core::py::str(path);
    raise_explaining(error, nullptr);
}

// The archive or run-info directory to show: the one given, else the newest found.
nb::object chosen_path(nb::handle args, bool liveview, nb::object& latest) {
    nb::object given = args.attr("archive");
    nb::object path;
    if (core::py::truthy(given)) {
        // latest is both input and output: naming a path switches it on even without --latest,
        // while for a path found by search the caller's value stands.
        latest = nb::bool_(true);
        path = given;
    } else {
        // The search sorts by modification time, newest first by default, so files with times 100,
        // 300 and 200 come back as 300, 200, 100 and element 0 is the newest. For the live view
        // the entries are the directories that hold the socket files, not the sockets.
        nb::object found = core::py::global(module, "find_all_archives")(nb::arg("liveview") = args.attr("liveview"));
        if (nb::len(found) == 0)
            core::py::raise(PyExc_Exception,
                            std::string("No ") + (liveview ? "runinfo" : "result archive") + " file was found.");
        path = found[0];
    }
    // Making the path absolute before the checks lets their errors name the full location. In
    // /work, "logs/../a.zip" becomes /work/a.zip; abspath works on the text alone and does not
    // resolve symbolic links.
    path = core::py::global(module, "pathlib")
               .attr("Path")(core::py::global(module, "os").attr("path").attr("abspath")(path));
    // Applies to a searched path as well, since it can disappear between discovery and this point.
    if (!core::py::truthy(path.attr("exists")())) raise_missing(path);
    // A directory is a running job's: archive mode would serve it only to
    // fail on the page.
    if (!liveview && core::py::truthy(path.attr("is_dir")())) {
        nb::object text = core::py::text(
                              "{}: {!r}; a directory (a running job's run-info directory) is "
                              "followed with --liveview, a finished job is viewed from its .zip archive")
                              .format(core::py::global(module, "os").attr("strerror")(EISDIR), core::py::str(path));
        // Built from a number and a text, the error shows as "[Errno N] text" and has no filename,
        // which is why the path is already part of the text.
        raise_explaining(core::py::check(PyObject_CallFunction(PyExc_IsADirectoryError, "iO", EISDIR, text.ptr())),
                         nullptr);
    }
    return path;
}

// sock.bind((host, port)). An address in use says which port and how to
// choose another; the error keeps its type and number.
void bind_to(nb::handle sock, nb::handle host, nb::handle port) {
    try {
        sock.attr("bind")(nb::make_tuple(host, port));
    } catch (nb::python_error& e) {
        // Anything but an address in use leaves with a bare throw, so the caller sees the original
        // Python error unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        nb::object error = nb::borrow(e.value());
        if (!error.attr("errno").equal(nb::int_(EADDRINUSE))) throw;
        nb::object text = core::py::text(
                              "{}: port {} on {} is taken; give another with --port (--port 0 takes a "
                              "free one)")
                              .format(error.attr("strerror"), port, host);
        // Calling the caught error's own type with the same number keeps handlers that test either
        // of them working; the original becomes the cause.
        raise_explaining(nb::borrow(e.type())(error.attr("errno"), text), &e);
    }
}

// The URL the viewer is shown under, from --displayed-url. One written
// without a scheme ("viewer.example:9000") is taken as http://, as a
// browser's address bar takes it; one that names no host even so is refused
// before anything is served under it.
nb::object displayed_url_of(nb::handle given) {
    nb::object url = nb::borrow(given);
    if (core::hosts::url_host(url).is_none() && !core::py::contains(url, core::py::text("://")))
        url = core::py::text("http://") + url;
    if (core::hosts::url_host(url).is_none())
        core::py::raise(PyExc_ValueError,
                        nb::cast<std::string>(core::py::text("--displayed-url {!r} names no host to open; give it "
                                                             "as http://<hostname>:<port>/")
                                                  .format(given)));
    return url;
}

void view_run(nb::handle self, nb::handle args) {
    // A local handle: chosen_path may replace it, but the parsed arguments themselves are left as
    // they were.
    nb::object latest = args.attr("latest");
    bool liveview = core::py::truthy(args.attr("liveview"));
    nb::object path = chosen_path(args, liveview, latest);
    logger().attr("info")(percent("Logfile: %s", path));

    nb::object logging = core::py::global(module, "logging");
    // Keeps aiohttp one standard level quieter than the root logger: with the root at WARNING (30)
    // it logs from ERROR (40) upwards.
    logging.attr("getLogger")("aiohttp").attr("setLevel")(logging.attr("root").attr("level") + nb::int_(10));

    nb::object host = core::py::str(args.attr("host"));
    // Converts as Python's int() does, so a caller may pass "8080" as well as 8080. A null result
    // means a Python error is pending, which the next line raises.
    nb::object port = nb::steal(PyNumber_Long(nb::object(args.attr("port")).ptr()));
    if (!port.is_valid()) core::py::raise_current();

    nb::object socket = core::py::global(module, "socket");
    nb::object sock = socket.attr("socket")();
    // The option has to be set before bind, because it is at bind time that the system decides
    // whether the address may be reused.
    if (core::py::truthy(args.attr("reuse_port")))
        sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
    bind_to(sock, host, port);
    // From here on the system queues incoming connections, so a browser opened before serve() is
    // called can already connect and waits for its answer.
    sock.attr("listen")();

    nb::object displayed_port = port;
    // With port 0 the real number is known only after bind. getsockname returns a tuple ending in
    // the port, for example 43121, and that number goes into the URL and the callback, while port
    // itself stays 0.
    if (port.equal(nb::int_(0))) displayed_port = sock.attr("getsockname")()[nb::int_(-1)];

    // The server answers only requests whose Host is one of the names it is
    // reached under (besides loopback names and the address a connection
    // comes in on): the bind host, the given host name, the host of the URL.
    nb::list hostnames = core::py::new_list();
    // Keeps each name once by exact comparison: binding to localhost with no other name given adds
    // "localhost" twice but stores it once.
    auto add_hostname = [&hostnames](nb::handle name) {
        if (!core::py::contains(hostnames, name)) hostnames.append(name);
    };
    add_hostname(host);
    nb::object hostname = args.attr("hostname");
    if (core::py::truthy(hostname)) add_hostname(hostname);
    nb::object url;
    nb::object displayed_url = args.attr("displayed_url");
    if (core::py::truthy(displayed_url)) {
        // Both variables take the completed URL, so the live view further down receives the form
        // with a scheme and not the text as typed.
        url = displayed_url = displayed_url_of(displayed_url);
        add_hostname(core::hosts::url_host(url));
    } else {
        nb::object displayed_hostname =
            core::py::truthy(hostname) ? hostname : nb::object(self.attr("_guess_hostname")(host));
        add_hostname(displayed_hostname);
        url = core::py::text("http://{}:{}/").format(displayed_hostname, displayed_port);
    }
    nb::object info = logger().attr("info");
    info(percent("\nView at: \n    %s", url));
    info("\nPress Ctrl-C to exit");
    info(core::py::text("\n" + std::string(80, '-') + "\n"));

    bool open_browser = core::py::truthy(args.attr("open_browser"));
    if (liveview) {
        // The arguments are collected in a dict because displayed_url must be left out altogether
        // when none was given.
        nb::dict options = core::py::new_dict();
        options["runinfo_dir"] = path;
        options["keep_alive"] = args.attr("keepalive");
        options["hostnames"] = hostnames;
        // The live view accepts browsers only from the viewer's own pages: the
        // URL it is shown under is one of them.
        if (core::py::truthy(displayed_url)) options["displayed_url"] = displayed_url;
        nb::object server = core::py::global(module, "LocalViewer")(**options);
        if (open_browser) self.attr("_open_browser")(nb::arg("url") = url);
        // The callback announces the guessed IP address instead of the bind host, together with
        // the port actually in use. It is sent before serve() is entered; the socket is already
        // listening by then.
        if (core::py::truthy(args.attr("callback_url")))
            self.attr("_post_host_port_to_orbello")(self.attr("_guess_ip")(), displayed_port, args.attr("callback_url"),
                                                    args.attr("callback_token"), args.attr("job_uid"));
        server.attr("serve")(nb::arg("sock") = sock);
        return;
    }
    // Unlike the live view, this branch wraps the path in an Archive and passes latest on to the
    // server.
    nb::object server =
        core::py::global(module, "LocalViewer")(nb::arg("archive") = core::py::global(module, "Archive")(path),
                                                nb::arg("latest") = latest, nb::arg("hostnames") = hostnames);
    if (open_browser) self.attr("_open_browser")(nb::arg("url") = url);
    server.attr("serve")(nb::arg("sock") = sock);
    sock.attr("close")();
    info("Bye...");
}

// --- browser, host and dashboard ----------------------------------------------------

void open_browser(nb::handle, nb::object url) {
    nb::object os = core::py::global(module, "os");
    nb::object configured =
        core::py::global(module, "cfg").attr("get")(core::py::global(module, "CFG_LOGS_BROWSER"), nb::none());
    // The environment variable wins over the configuration simply by being set: the configured
    // value is only the fallback of the lookup. A variable that is set but empty therefore hides
    // the configured browser and leads to the platform defaults below.
    nb::object browser = os.attr("environ").attr("get")(core::py::global(module, "BROWSER_ENV_VAR"), configured);

    nb::object command = nb::none();
    nb::object shutil = core::py::global(module, "shutil");
    if (core::py::truthy(browser)) {
        // Splitting by shell rules lets the setting carry options: "firefox --new-window" becomes
        // two words. The URL is added as a separate last argument, and no shell is involved in the
        // launch.
        command = core::py::global(module, "shlex").attr("split")(browser);
    } else if (core::py::global(module, "platform").attr("system")().attr("lower")().equal(core::py::text("darwin"))) {
        nb::list words = core::py::new_list();
        words.append(core::py::global(module, "BROWSER_MACOS_DEFAULT"));
        command = words;
    } else if (nb::object wsl = core::py::global(module, "WSL_BROWSER_DEFAULT");
               core::py::truthy(shutil.attr("which")(wsl[0]))) {
        // A fresh list per call: the URL is appended to it.
        command = nb::steal(PySequence_List(wsl.ptr()));
        if (!command.is_valid()) core::py::raise_current();
    } else {
        // The order of the list is the order of preference: the first opener found on the PATH is
        // used. If none is found, command stays None and the warning at the end is logged.
        for (nb::handle opener : core::py::global(module, "KNOWN_LINUX_BROWSER_OPENER")) {
            if (core::py::truthy(shutil.attr("which")(opener))) {
                command = core::py::global(module, "shlex").attr("split")(opener);
                break;
            }
        }
        // Only an opener picked by this search needs a display. A browser set through the
        // environment or the configuration is started without this check.
        if (core::py::truthy(command) &&
            !core::py::truthy(os.attr("environ").attr("get")(core::py::global(module, "DISPLAY_ENV_VAR")))) {
            logger().attr("warning")(
                "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
                "Navigate to the above url manually in your preferred browser.");
            return;
        }
    }

    if (core::py::truthy(command)) {
        command.attr("append")(url);
        logger().attr("debug")(percent("Opening browser: %s", joined(command)));
        try {
            core::py::global(module, "subprocess").attr("Popen")(command);
        } catch (nb::python_error& e) {
            // A browser that fails to start is logged and the caller goes on to serve. Errors
            // outside Exception, such as KeyboardInterrupt, still pass through. Popen does not
            // wait, so a browser that starts and fails later goes unnoticed here.
            if (!e.matches(PyExc_Exception)) throw;
            logger().attr("error")(
                core::py::text("Failed to open your browser using command: {},\nCaught Exception: {}")
                    .format(joined(command), core::py::str(e.value())));
        }
    } else {
        logger().attr("warning")(
            "Could not find browser executable to open the above url automatically. Refer to documentation for "
            "proper settings and customizations.\nFor now, navigate to the url manually in your preferred "
            "browser.");
    }
}

// Names listed as local are returned unchanged; any other host is replaced by its fully qualified
// name, provided that name resolves. For example, "node5" may become "node5.example", and stays
// "node5" if the lookup fails.
nb::object guess_hostname(nb::handle, nb::object host) {
    int local = PySequence_Contains(core::py::global(module, "LOCALHOST_NAMES").ptr(), host.ptr());
    // PySequence_Contains answers 1, 0 or -1; the -1 must be caught first, or a failed comparison
    // would count as a match.
    if (local < 0) core::py::raise_current();
    if (local) return host;
    try {
        nb::object socket = core::py::global(module, "socket");
        nb::object hostname = socket.attr("getfqdn")(host);
        // The resulting address is not used. The call is a test: if the name does not resolve it
        // raises, and the handler below falls back to the host as given.
        socket.attr("gethostbyname")(hostname);
        return hostname;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return host;
    }
}

// sock.close(); a failure is reported as unraisable, and an error pending
// meanwhile is kept.
void close_probe(nb::handle sock) {
    // A pending error is set aside first, because running Python code with the error indicator set
    // is not allowed and a failing close would overwrite it. It is null on the normal path, and
    // then nothing is restored.
    PyObject* pending = core::py::fetch_exception();
    try {
        sock.attr("close")();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("closing the route probe");
    }
    if (pending) core::py::restore_exception(pending);
}

// The socket is closed however the caller leaves, by a plain call: closing
// gives up the GIL, where a thread stopped at exit must be able to unwind.
nb::object guess_ip(nb::handle) {
    nb::object socket = core::py::global(module, "socket");
    nb::object probe = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_DGRAM"));
    nb::object ip;
    // Two layers with different tasks: the inner one turns an ordinary failure, such as a machine
    // without a route, into the loopback address; the outer one catches whatever the inner one
    // lets through, so that the socket is closed before the exception travels on.
    try {
        try {
            probe.attr("connect")(nb::make_tuple(kRouteProbeAddress, 1));
            // Connecting made the system choose a local address for the route; getsockname returns
            // it with a port, and element 0 is the address.
            ip = probe.attr("getsockname")()[0];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            ip = core::py::text("127.0.0.1");
        }
    } catch (...) {
        core::py::rethrow_after([&] { close_probe(probe); });
    }
    // Reached only when no exception is on its way, so the socket is closed once on either path.
    close_probe(probe);
    return ip;
}

void post_host_port(nb::handle, nb::object host, nb::object port, nb::object callback_url, nb::object callback_token,
                    nb::object job_uid) {
    nb::dict headers = core::py::new_dict();
    // Without a token the header is left out entirely instead of being sent empty.
    if (core::py::truthy(callback_token)) headers["authorization"] = callback_token;
    nb::dict json_data = core::py::new_dict();
    json_data["host"] = host;
    json_data["port"] = port;
    json_data["job_uid"] = job_uid;
    // Only the body is logged; the token travels in the headers and does not appear in this
    // message.
    logger().attr("info")(core::py::text("Post data back to orbello: {}").format(json_data));
    // The timeout limits connecting and each wait for data, not the whole request. An HTTP error
    // status does not raise by itself, but a connection error or a timeout reaches the caller.
    core::py::global(module, "requests")
        .attr("post")(callback_url, nb::arg("json") = json_data, nb::arg("headers") = headers, nb::arg("timeout") = 15);
}

// --- ListSubcommand ---------------------------------------------------------------

void list_run(nb::handle, nb::handle) {
    logger().attr("info")("'vyrex logs list' is deprecated. Please use 'vyrex logs view' instead to view results");
}

// --- module set-up ------------------------------------------------------------------

void import_into_module(nb::module_& m) {
    // These go first because later set-up steps use the imported modules through m:
    // configure_logging needs logging and define_constants needs shlex.
    core::import_modules(
        m, {"os", "shlex", "socket", "shutil", "pathlib", "logging", "platform", "requests", "subprocess"});
    core::import_from(m, "vyrex.cli.base", {"CommandWithSubcommands", "Subcommand"});
    m.attr("cfg") = core::py::import_attr("vyrex.configuration", "configuration");
    core::import_from(m, "vyrex.log.commands.local_viewer", {"LocalViewer"});
    core::import_from(m, "vyrex.log.commands.archive", {"Archive"});
    core::import_from(m, "vyrex.log.commands.archive_catalog", {"find_all_archives"});
    core::import_from(m, "vyrex.log.commands.settings", {"LOGGING"});

    // The upload subcommand exists only where the internal tools are installed.
    try {
        m.attr("UploadSubcommand") = core::py::import_attr("vyrex.norik.commands.upload", "UploadSubcommand");
        // Set only after the import has succeeded, so a true INTERNAL guarantees that
        // UploadSubcommand exists on the module. Any ordinary exception during that import, not
        // just a missing module, gives false.
        m.attr("INTERNAL") = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("INTERNAL") = false;
    }
}

void configure_logging(nb::module_& m) {
    // The logging.config submodule is imported by its own name, since importing logging alone does
    // not load it.
    core::py::import("logging.config").attr("dictConfig")(m.attr("LOGGING"));
    nb::object log = core::py::logger(kModule);
    m.attr("logger") = log;
    // A missing "propagate" key gives None and counts as false here, whereas a missing logger
    // entry raises KeyError and stops the module from loading.
    nb::object propagate = m.attr("LOGGING")["loggers"]["vyrex.log.commands"].attr("get")("propagate");
    if (!core::py::truthy(propagate)) {
        nb::object logging = m.attr("logging");
        // When the parent logger does not propagate, records from this module never reach the root
        // handlers. The logger then gets a handler of its own, which writes to standard error from
        // INFO upwards, so that the URL and the other messages to the user are seen.
        nb::object handler = logging.attr("StreamHandler")();
        handler.attr("setLevel")(logging.attr("INFO"));
        log.attr("addHandler")(handler);
        m.attr("handler") = handler;
    }
}

void define_constants(nb::module_& m) {
    m.attr("CFG_LOGS_SERVER_HOST") = "logs.server.host";
    m.attr("CFG_LOGS_SERVER_PORT") = "logs.server.port";
    m.attr("CFG_LOGS_BROWSER") = "logs.browser";
    m.attr("DEFAULT_LOGS_SERVER_HOST") = "localhost";
    m.attr("DEFAULT_LOGS_SERVER_PORT") = 0;
    nb::list openers = core::py::new_list();
    // Put the preferred opener first: open_browser stops at the first one it finds.
    for (const char* name : {"sensible-browser", "xdg-open", "x-www-browser", "gnome-open"}) openers.append(name);
    m.attr("KNOWN_LINUX_BROWSER_OPENER") = openers;
    nb::list local_names = core::py::new_list();
    for (const char* name : {"localhost", "127.0.0.1"}) local_names.append(name);
    m.attr("LOCALHOST_NAMES") = local_names;
    m.attr("DISPLAY_ENV_VAR") = "DISPLAY";
    m.attr("BROWSER_ENV_VAR") = "BROWSER";
    m.attr("BROWSER_MACOS_DEFAULT") = "open";
    // Splits into "cmd.exe", "/C" and "start". open_browser looks for the first word on the PATH
    // and uses all three as the start of the command.
    m.attr("WSL_BROWSER_DEFAULT") = m.attr("shlex").attr("split")("cmd.exe /C start");
}

// The single %s is filled with the name of the browser variable, giving $BROWSER. The text goes
// through % formatting, so a literal percent sign added here must be written as two.
constexpr const char* kViewDescription =
    "\n"
    "Opens Vyrex generated archive zip files and host them through HTTP server.\n"
    "\n"
    "Behavior:\n"
    "    - List all archives stored in standard known archive locations in reverse \n"
    "      order on webpage.\n"
    "    - Click to view detail results of an archive.\n"
    "    - set environment variable $%s to your browser executable to force using\n"
    "      your provided browser\n"
    "    - if liveview is enabled, opens the lastest running job.\n"
    "\n"
    "Examples:\n"
    "    # opens the archive list page\n"
    "    $ vyrex logs view\n"
    "\n"
    "    # opens the last generated archive file\n"
    "    $ vyrex logs view --latest\n"
    "\n"
    "    # open a specific archive file\n"
    "    $ vyrex logs view /path/to/archive.zip\n"
    "    ";

// Each class is built and finished in its own block. The order matters for the last one, which
// reads the finished ViewSubcommand and ListSubcommand back from the module.
void define_classes(nb::module_& m) {
    {
        core::ClassBuilder b(m, "ViewSubcommand", {m.attr("Subcommand")});
        b.attr("name", core::py::text("view"));
        b.attr("help", core::py::text("open and view log archives in browser"));
        // The {prog} placeholder is stored as it stands; nothing here fills it in.
        b.attr("usage", core::py::text("{prog} [archive] [options]"));
        b.attr("description", percent(kViewDescription, m.attr("BROWSER_ENV_VAR")));
        b.def("__init__", "self, *args, **kwargs", view_init);
        b.def("run", "self, args", view_run);
        // The names of the underscore methods must match the attributes view_run looks up on self;
        // a rename on one side only would fail when the command runs.
        b.def("_post_host_port_to_orbello", "self, host, port, callback_url, callback_token, job_uid", post_host_port);
        b.def("_guess_ip", "self", guess_ip);
        b.def("_guess_hostname", "self, host", guess_hostname);
        b.def("_open_browser", "self, url", open_browser, "opens default web browser");
        b.finish();
    }
    {
        core::ClassBuilder b(m, "ListSubcommand", {m.attr("Subcommand")});
        b.attr("name", core::py::text("list"));
        b.attr("help", core::py::text("list all log archives"));
        b.attr("description", core::py::text("\nlist all archives stored in standard known archive locations.\n    "));
        b.def("run", "self, args", list_run);
        b.finish();
    }
    {
        core::ClassBuilder b(m, "LogsCommand", {m.attr("CommandWithSubcommands")});
        b.attr("name", core::py::text("logs"));
        b.attr("help", core::py::text("command enabling log archive viewing in local browser"));
        nb::list subcommands = core::py::new_list();
        subcommands.append(m.attr("ViewSubcommand"));
        subcommands.append(m.attr("ListSubcommand"));
        // INTERNAL has to be tested first, because UploadSubcommand is not set on the module when
        // its import failed.
        if (core::py::truthy(m.attr("INTERNAL"))) subcommands.append(m.attr("UploadSubcommand"));
        b.attr("SUBCOMMANDS", subcommands);
        b.attr("SUBCMDS_ENTRYPOINT", core::py::text(""));
        b.finish();
    }
}

}  // namespace
}  // namespace vyrex::logs

VYREX_MODULE_OWN_ERRORS(logs, m) {
    using namespace vyrex::logs;
    module = m;
    core::set_doc(m,
                  "The `vyrex logs` command: `view` serves a job archive or a running job to a browser "
                  "(ViewSubcommand), `list` is retired (ListSubcommand); LogsCommand groups them.");
    // The order of these four calls is fixed: logging set-up reads the imported LOGGING, and the
    // class definitions read the imported base classes, the INTERNAL flag and the BROWSER_ENV_VAR
    // constant.
    import_into_module(m);
    configure_logging(m);
    define_constants(m);
    define_classes(m);
}
