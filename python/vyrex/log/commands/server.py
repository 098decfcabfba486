"""The log viewer's HTTP server: JSON routes over the archive catalog, the
static front end, and the one event loop of ``vyrex logs view``.

Every JSON answer carries ``_default_header``; a request that fails answers
HTTP 400 with ``{"detail": <message>, "status": "error"}``.
"""
import asyncio
import json
import logging
import os
import re
import signal
import warnings
from pathlib import Path

from aiohttp import HttpVersion11, web

from vyrex._core import browser_host
from vyrex.log.commands.archive_catalog import ArchiveCatalog

logger = logging.getLogger(__name__)

# The viewer is one application object that several classes build up (this
# server, the live view): aiohttp's advice against subclassing does not apply.
warnings.filterwarnings("ignore", r"Inheritance class \w+ from web\.Application is discouraged",
                        DeprecationWarning)

STATIC_DIR = Path(__file__).with_name("static")

# Page sizes a browser may ask for; larger asks are cut down to these.
DEFAULT_LIST_LIMIT = 10
MAX_LIST_LIMIT = 100
DEFAULT_LOG_LINES = 500
MAX_LOG_LINES = 10_000
DEFAULT_LOG_BYTES = 256 * 1024
MAX_LOG_BYTES = 4 * 1024 * 1024

# What the pages show of bytes a log's encoding cannot decode (device output
# is often Latin-1): the codec's replacement character, never an error page.
SHOWN_ERRORS = "replace"

# Host names every viewer answers under, whatever it was told: a browser on
# this machine reaches it through them.
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")

# How long a stopping server waits for open requests (live Socket.IO
# connections never end on their own) before it cancels them.
SHUTDOWN_TIMEOUT = 1.0


class RequestError(Exception):
    """A request the server cannot answer; its text goes to the browser."""


def _dumps(data):
    # Results hold what the readers read; anything JSON lacks is shown as text.
    return json.dumps(data, default=str)


def _host_of(text):
    """The host of a name the viewer is announced under: a host with or
    without a port, or an IPv6 address with or without brackets."""
    text = (text or "").strip()
    if text.startswith("["):  # an IPv6 address, [::1]:8080
        return text[:text.find("]") + 1] if "]" in text else ""
    if text.count(":") == 1:
        return text.split(":")[0]
    return f"[{text}]" if ":" in text else text


# What a request may name its host with: a name or IPv4 address, or an IPv6
# address in brackets, either with an optional port of digits. A text that is
# only partly of this shape names no host: read leniently, "[::1].evil.example"
# would pass for ::1.
_HOST = re.compile(r"(?:(?P<name>[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*\.?)|\[(?P<ipv6>[0-9A-Fa-f:.]+)\])"
                   r"(?::[0-9]*)?")


def _request_host(text):
    """The host that `text` (a Host header or a request target's authority)
    names, as `browser_host` gives it; None unless the whole text is of the
    shape above."""
    match = _HOST.fullmatch((text or "").strip(" \t"))
    if match is None:
        return None
    return browser_host(match["name"] if match["ipv6"] is None else f"[{match['ipv6']}]")


def _target_authority(target):
    """The authority of an absolute-form request target (or of a CONNECT
    target, which is one), None for a path or "*"."""
    if target.startswith("/") or target == "*":
        return None
    _, separator, rest = target.partition("://")
    if not separator:
        return target
    return re.split(r"[/?#]", rest, maxsplit=1)[0]


def _what_the_readers_read():
    """What an archive needs for a reader to read it, said after "could not be parsed"."""
    from vyrex.log.commands.parser import FILE2PARSER

    return (f". The readers look for one of these results files in the archive: {', '.join(FILE2PARSER)}. "
            "Robot Framework 7 writes an output.xml that is read only when Robot runs with --legacyoutput.")


def _int_param(request, name, default, maximum):
    """A non-negative integer query parameter, cut down to `maximum`."""
    text = request.query.get(name)
    if text is None or text == "":
        return default
    try:
        value = int(text)
    except ValueError:
        raise RequestError(f"{name} must be an integer, not {text!r}") from None
    if value < 0:
        raise RequestError(f"{name} must not be negative")
    return min(value, maximum)


def _stopped(record):
    """Whether a section record says that its section has ended."""
    return record.get("stop_time") not in (None, "") or record.get("result") not in (None, "", "running")


def _result_format(section):
    meta = section.archive.results.results.get("meta") or {}
    return meta.get("result_format")


def _logged_nothing(section):
    """A section of a task log that ended with a log size of 0 logged
    nothing. The reads take a size of 0 for "to the end of the file", which
    fits a section still running; for one that has ended it would show the
    sections after it. (Robot Framework sections, whose size is always 0,
    show their messages.)"""
    return (section.log_size == 0 and bool(section.logfile) and _stopped(section.data)
            and _result_format(section) != "robot")


class LogViewerServer(web.Application):
    """The viewer's web application over an ``ArchiveCatalog``.

    ``archive`` (an ``Archive``), ``latest`` and ``hostnames`` are consumed
    here; every other keyword goes on to the next class, so that a live view
    behind this one receives ``runinfo_dir`` and ``keep_alive``.

    Requests are answered only when their Host (and a target in absolute
    form) names this viewer: a loopback name, the address the connection came
    in on, or one of ``hostnames`` (the names it was announced under). Any
    other Host, or one not of a host's shape, is refused before a route
    runs, so that a page whose domain is made to resolve to this machine (DNS
    rebinding) cannot read the viewer's archives or start its tails. Names
    are compared in the form browsers send them, addresses as addresses; an
    HTTP/1.0 request may come without a Host.
    """

    def __init__(self, archive=None, latest=False, hostnames=(), **kwargs):
        super().__init__(**kwargs)
        self._default_header = {"Cache-Control": "no-store", "X-Content-Type-Options": "nosniff"}
        # Each name as a browser asks for it (None: no browser can).
        self._hosts = {browser_host(_host_of(text)) for text in (*LOOPBACK_NAMES, *hostnames)} - {None}
        self.latest = latest
        self.archives = ArchiveCatalog()
        self._parsed = {}
        if archive is not None:
            self.archive = archive
            self._register(archive)
        self.middlewares.append(self._known_hosts_only)
        self.middlewares.append(self._errors_as_json)
        self._add_routes()

    def _register(self, archive):
        """Catalogues the archive handed over, so that the list is served with it."""
        known = archive.file in self.archives.rev_archive_lookup
        self.res_uuid = self.archives.add_archive(archive.file)
        if not known:
            # One Archive per path: the one this server owns, not a second copy.
            self.archives.archive_index[self.res_uuid] = archive

    # --- routes ------------------------------------------------------------------

    def _add_routes(self):
        r = self.router
        r.add_get("/", self._index)
        r.add_get("/viewer", self._viewer_state)
        r.add_get("/results", self._results_list_route)
        r.add_get("/results/{result_id}", self.result_overview)
        r.add_get("/results/{result_id}/sections", self.result_sections)
        r.add_get("/results/{result_id}/sections/{section_id}", self.section)
        r.add_get("/results/{result_id}/sections/{section_id}/log", self.section_log)
        r.add_get("/results/{result_id}/sections/{section_id}/executions", self.section_executions)
        r.add_get("/results/{result_id}/sections/{section_id}/executions/{execute_id}", self.execution)
        r.add_get("/results/{result_id}/files", self.archive_files)
        r.add_get("/results/{result_id}/files/{path:.+}", self.archive_file)
        if STATIC_DIR.is_dir():
            r.add_static("/static/", STATIC_DIR, follow_symlinks=False)

    def json(self, data, status=200):
        return web.Response(text=_dumps(data), status=status, content_type="application/json",
                            headers=self._default_header)

    def _known_host(self, request):
        # A target in absolute form names the host itself, whatever the Host
        # header says: both must name this viewer. HTTP/1.0 may leave the Host
        # out; a browser never does, so such a request comes from no page of a
        # rebound domain.
        host = request.headers.get("Host")
        texts = [] if host is None and request.version < HttpVersion11 else [host]
        authority = _target_authority(request.raw_path)
        if authority is not None:
            texts.append(authority)
        return all(self._own_host(_request_host(text), request) for text in texts)

    def _own_host(self, host, request):
        if host is None:
            return False
        if host in self._hosts:
            return True
        # The address the connection came in on: for a server bound to all
        # interfaces, whichever address of this machine the browser used.
        local = request.transport.get_extra_info("sockname") if request.transport else None
        return isinstance(local, tuple) and browser_host(_host_of(local[0])) == host

    @web.middleware
    async def _known_hosts_only(self, request, handler):
        if not self._known_host(request):
            logger.warning("Refused a request for %s with the Host %r", request.raw_path, request.headers.get("Host"))
            return self.json({"detail": "Unknown host", "status": "error"}, status=400)
        return await handler(request)

    @web.middleware
    async def _errors_as_json(self, request, handler):
        try:
            return await handler(request)
        except web.HTTPException:
            raise
        except asyncio.CancelledError:
            raise
        except KeyError as exc:
            logger.debug("Request %s failed", request.path, exc_info=True)
            return self.json({"detail": f"Not found: {exc.args[0] if exc.args else ''}", "status": "error"},
                             status=400)
        except Exception as exc:
            logger.debug("Request %s failed", request.path, exc_info=True)
            return self.json({"detail": str(exc) or type(exc).__name__, "status": "error"}, status=400)

    async def _index(self, request):
        return web.FileResponse(STATIC_DIR / "index.html", headers={"Cache-Control": "no-store"})

    async def _viewer_state(self, request):
        live = getattr(self, "runinfo_dir", None)
        return self.json({
            "live": bool(live),
            "job": live.name if live else None,
            "result_id": getattr(self, "res_uuid", None) or None,
            "latest": bool(self.latest),
        })

    async def _results_list_route(self, request):
        # Through the object, so that a subclass's handler answers first.
        return await self.results_list(request)

    async def results_list(self, request):
        offset = _int_param(request, "offset", 0, 2**62)
        limit = _int_param(request, "limit", DEFAULT_LIST_LIMIT, MAX_LIST_LIMIT)
        page = await self.archives.get_archives(offset=offset, limit=limit)
        return self.json(page)

    async def _results(self, result_id):
        """The parsed results of one archive, parsed once per server."""
        if not await self.archives.archive_exists(result_id):
            raise RequestError(f"Unknown result id {result_id}")
        results = self._parsed.get(result_id)
        if results is None:
            try:
                results = await self.archives.get_results(result_id)
            except Exception as exc:
                path = str((await self.archives.get_archive(result_id)).file)
                message = str(exc) or type(exc).__name__
                if message == f"Result {path} could not be parsed":
                    message += _what_the_readers_read()
                # Say which archive, unless the message does already.
                raise RequestError(message if path in message else f"{path}: {message}") from exc
            self._parsed[result_id] = results
        return results

    async def _section(self, request):
        results = await self._results(request.match_info["result_id"])
        section_id = request.match_info["section_id"]
        section = results.get_section(section_id)
        if section is None:
            raise RequestError(f"Unknown section {section_id}")
        return section

    async def result_overview(self, request):
        result_id = request.match_info["result_id"]
        results = await self._results(result_id)
        overview = results.get_overview()
        overview["result_id"] = result_id
        return self.json({"overview": overview, "tasks": results.get_task_names()})

    async def result_sections(self, request):
        results = await self._results(request.match_info["result_id"])
        scripts = [{"meta": script.get("meta"), "summary": script.get("summary"),
                    "sections": script.get("sections", [])} for script in results.scripts or []]
        return self.json({"scripts": scripts})

    async def section(self, request):
        return self.json(dict((await self._section(request)).data))

    async def section_log(self, request):
        section = await self._section(request)
        # Pages by bytes cost only the page, whatever the size of the log;
        # pages by lines scan the section to count its lines. Robot Framework
        # results have messages instead of a log, paged by message.
        by = request.query.get("by", "bytes")
        offset = _int_param(request, "offset", 0, 2**62)
        if by == "bytes":
            limit = _int_param(request, "limit", DEFAULT_LOG_BYTES, MAX_LOG_BYTES) or DEFAULT_LOG_BYTES
            page = ({"count": 0, "file_content": ""} if _logged_nothing(section)
                    else await section.read_logs(offset=offset, limit=limit, errors=SHOWN_ERRORS))
        elif by == "lines":
            limit = _int_param(request, "limit", DEFAULT_LOG_LINES, MAX_LOG_LINES) or DEFAULT_LOG_LINES
            page = ({"count": 0, "file_content": ""} if _logged_nothing(section)
                    else await self._slice_lines(section, offset, limit))
        elif by == "messages":
            if _result_format(section) != "robot":
                raise RequestError(f"Section {section.get('id')} has no Robot Framework messages.")
            limit = _int_param(request, "limit", DEFAULT_LOG_LINES, MAX_LOG_LINES) or DEFAULT_LOG_LINES
            page = await section.get_robot_log_content(offset=offset, limit=limit)
        else:
            raise RequestError(f"by must be 'bytes', 'lines' or 'messages', not {by!r}")
        return self.json({"offset": offset, "limit": limit, **page})

    async def _slice_lines(self, section, offset, limit):
        """A page of the lines of a section's slice. The line reader reads on
        to the line after a slice that ends at a line end (the first line of
        the next section): that line is neither counted nor shown here."""
        page = await section.read_log_lines(offset=offset, limit=limit, errors=SHOWN_ERRORS)
        size, count = section.log_size, page["count"]
        if size <= 0 or count == 0:
            return page
        last = await section.archive.read_bytes(section.logfile, section.log_start + size - 1, 1,
                                                errors=SHOWN_ERRORS)
        if last["file_content"] != "\n" or os.path.getsize(section.logfile) <= section.log_start + size:
            return page
        text = page["file_content"]
        if offset + limit >= count and text:  # the page holds that line: its last one
            text = text[:text[:-1].rfind("\n") + 1] if text.endswith("\n") else text[:text.rfind("\n") + 1]
        return {"count": count - 1, "file_content": text}

    async def section_executions(self, request):
        section = await self._section(request)
        if _logged_nothing(section):
            return self.json([])
        return self.json(await section.all_executions(errors=SHOWN_ERRORS))

    async def execution(self, request):
        """One device execution and a page of its lines: `count` is the
        number of its lines, `offset` and `limit` count lines from its banner."""
        section = await self._section(request)
        execute_id = request.match_info["execute_id"]
        execution = None if _logged_nothing(section) else await section.get_execution(execute_id,
                                                                                        errors=SHOWN_ERRORS)
        if execution is None:
            raise RequestError(f"Unknown execution {execute_id}")
        offset = _int_param(request, "offset", 0, 2**62)
        limit = _int_param(request, "limit", DEFAULT_LOG_LINES, MAX_LOG_LINES) or DEFAULT_LOG_LINES
        page = await execution.read_logs(offset=offset, limit=limit, errors=SHOWN_ERRORS)
        return self.json({**execution.to_json(), "offset": offset, "limit": limit,
                          "count": max(execution.end_line - execution.start_line, 0),
                          "file_content": page["file_content"]})

    async def _unpacked(self, result_id):
        """The archive of `result_id`, unpacked. Its files are shown whether
        or not a reader understands its results: they tell what it holds."""
        if not await self.archives.archive_exists(result_id):
            raise RequestError(f"Unknown result id {result_id}")
        archive = await self.archives.get_archive(result_id)
        await archive.extract_archive()
        return archive

    async def archive_files(self, request):
        archive = await self._unpacked(request.match_info["result_id"])
        return self.json(await archive.listdir())

    async def archive_file(self, request):
        archive = await self._unpacked(request.match_info["result_id"])
        name = request.match_info["path"]
        offset = _int_param(request, "offset", 0, 2**62)
        limit = _int_param(request, "limit", DEFAULT_LOG_BYTES, MAX_LOG_BYTES) or DEFAULT_LOG_BYTES
        try:
            # The archive refuses a path that leads out of its directory
            # before it opens anything.
            page = await archive.read_bytes(os.path.join(archive.dir, name), 0, -1, offset, limit,
                                            errors=SHOWN_ERRORS)
        except (ValueError, OSError):
            # The same answer inside and out: nothing is said about files
            # outside the archive.
            raise RequestError(f"No such file: {name}") from None
        return self.json({"offset": offset, "limit": limit, **page})

    # --- running -----------------------------------------------------------------

    def serve(self, sock):
        """Runs the viewer's one event loop, serving this application on
        `sock` (bound and listening) until SIGINT or SIGTERM."""
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(self._serve(sock))
        finally:
            try:
                _cancel_all_tasks(loop)
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.run_until_complete(loop.shutdown_default_executor())
            finally:
                asyncio.set_event_loop(None)
                loop.close()

    async def _serve(self, sock):
        loop = asyncio.get_running_loop()
        stopping = asyncio.Event()
        signals = (signal.SIGINT, signal.SIGTERM)
        for signum in signals:
            loop.add_signal_handler(signum, stopping.set)
        runner = web.AppRunner(self, handle_signals=False, access_log=None, shutdown_timeout=SHUTDOWN_TIMEOUT)
        try:
            await runner.setup()  # start-up hooks
            site = web.SockSite(runner, sock)
            await site.start()
            await stopping.wait()
        finally:
            for signum in signals:
                loop.remove_signal_handler(signum)
            await runner.cleanup()  # shutdown and clean-up hooks


def _cancel_all_tasks(loop):
    tasks = [task for task in asyncio.all_tasks(loop) if not task.done()]
    for task in tasks:
        task.cancel()
    if tasks:
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    for task in tasks:
        if not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({"message": "unhandled exception during viewer shutdown",
                                         "exception": task.exception(), "task": task})
