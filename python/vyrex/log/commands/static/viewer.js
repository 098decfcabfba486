// The log viewer's front end: the archive list, a result's sections as a
// tree, a section's log page by page with its device executions, the files
// of an archive, and for a running job the live sections, files and logs.
// Plain DOM code; text from the server is always set as text, never as HTML.
"use strict";

const LOG_PAGE_LINES = 1000;
const FILE_PAGE_BYTES = 64 * 1024;
const LIST_PAGE = 20;
// Result words of a summary, worst first: a job's outcome is the first one it counted.
const OUTCOMES = ["abort", "error", "fail", "block", "unknown", "skip", "passx", "pass"];
const main = document.getElementById("main");
let viewer = {live: false};
let live = null;  // the live view's socket, while the live page is shown
let paged = null;  // the paged text shown (log, execution, file), so that paging reloads only it

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === "onclick") node.onclick = value;
    else if (value !== null && value !== undefined) node.setAttribute(name, value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// --- terminal colours ---------------------------------------------------------------
// Logs written with the colour formatters hold SGR escape sequences: they are
// shown as colours and bold, never as escape bytes. Text is only ever set as
// text. A stream (a live tail) keeps the style and a sequence cut at the end
// of a chunk for the next chunk.

const CSI = /\x1b\[([0-9;]*)([@-~])/g;

class AnsiText {
  constructor() {
    this.fg = null;
    this.bg = null;
    this.bold = false;
    this.dim = false;
    this.pending = "";
  }

  // The nodes that show `text`; `more`: more text of the same stream follows.
  nodes(text, more = false) {
    text = this.pending + text;
    this.pending = "";
    if (more) {
      const cut = text.match(/\x1b(\[[0-9;]*)?$/);
      if (cut) {
        this.pending = cut[0];
        text = text.slice(0, cut.index);
      }
    }
    const nodes = [];
    let at = 0;
    for (const match of text.matchAll(CSI)) {
      this.put(nodes, text.slice(at, match.index));
      if (match[2] === "m") this.apply(match[1]);  // other sequences move a terminal's cursor: dropped
      at = match.index + match[0].length;
    }
    this.put(nodes, text.slice(at));
    return nodes;
  }

  put(nodes, text) {
    if (!text) return;
    const classes = [];
    if (this.fg !== null) classes.push(`ansi-fg-${this.fg}`);
    if (this.bg !== null) classes.push(`ansi-bg-${this.bg}`);
    if (this.bold) classes.push("ansi-bold");
    if (this.dim) classes.push("ansi-dim");
    nodes.push(classes.length ? el("span", {class: classes.join(" ")}, text) : document.createTextNode(text));
  }

  apply(parameters) {
    const codes = parameters === "" ? [0] : parameters.split(";").map((code) => Number(code || 0));
    for (let i = 0; i < codes.length; i++) {
      const code = codes[i];
      if (code === 0) Object.assign(this, {fg: null, bg: null, bold: false, dim: false});
      else if (code === 1) this.bold = true;
      else if (code === 2) this.dim = true;
      else if (code === 22) this.bold = this.dim = false;
      else if (code >= 30 && code <= 37) this.fg = code - 30;
      else if (code >= 90 && code <= 97) this.fg = code - 90 + 8;
      else if (code === 39) this.fg = null;
      else if (code >= 40 && code <= 47) this.bg = code - 40;
      else if (code >= 100 && code <= 107) this.bg = code - 100 + 8;
      else if (code === 49) this.bg = null;
      else if (code === 38 || code === 48) i += codes[i + 1] === 5 ? 2 : codes[i + 1] === 2 ? 4 : 1;  // not ours
    }
  }
}

// A <pre> showing `text` with its colours.
function logText(text, attributes) {
  return el("pre", {class: "log", ...attributes}, new AnsiText().nodes(text));
}

// Replaces the text of a <pre> that a stream appends to.
function setLog(pre, text) {
  pre.ansi = new AnsiText();
  pre.replaceChildren(...pre.ansi.nodes(text, true));
}

function show(...nodes) {
  main.replaceChildren(...nodes.flat(Infinity).filter((node) => node !== null && node !== undefined));
  window.scrollTo(0, 0);
}

function where(text) {
  document.getElementById("where").textContent = text || "";
}

// The live connection's state in the header: "connected", "disconnected",
// "finished", or nothing away from the live page.
function state(text) {
  const node = document.getElementById("state");
  node.textContent = text || "";
  node.className = text ? `state-${text}` : "";
}

async function api(path) {
  const response = await fetch(path, {headers: {Accept: "application/json"}});
  const body = await response.json();
  if (!response.ok) throw new Error(body.detail || `HTTP ${response.status}`);
  return body;
}

function go(hash) {
  location.hash = hash;
}

// --- how values are shown -------------------------------------------------------------

function result(value) {
  const text = value === null || value === undefined || value === "" ? "—" : String(value);
  return el("span", {class: `result result-${text.toLowerCase()}`}, text);
}

// "2024-01-02T03:04:05.678901" as "2024-01-02 03:04:05".
function when(value) {
  if (typeof value !== "string") return value ?? "";
  const match = value.match(/^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d:\d\d)(?:\.\d+)?(.*)$/);
  return match ? `${match[1]} ${match[2]}${match[3]}` : value;
}

// A run time in seconds as "0.25 s" or, from a minute on, "h:mm:ss".
function duration(value) {
  const seconds = typeof value === "number" ? value
    : typeof value === "string" && value.trim() !== "" && !isNaN(value) ? Number(value) : null;
  if (seconds === null || !isFinite(seconds)) return value ?? "";
  if (seconds < 60) return `${Number(seconds.toFixed(seconds < 1 ? 4 : seconds < 10 ? 2 : 1))} s`;
  const whole = Math.round(seconds);
  const two = (n) => String(n).padStart(2, "0");
  return `${Math.floor(whole / 3600)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`;
}

function number(n) {
  return Number(n).toLocaleString("en-US");
}

// Every counter of a summary that is not zero, in its order, then the total.
function summaryText(summary) {
  if (!summary) return "";
  const counted = Object.entries(summary)
    .filter(([key, value]) => key !== "total_tasks" && typeof value === "number" && value !== 0)
    .map(([key, value]) => `${key.replace(/_/g, " ")} ${number(value)}`);
  if (summary.total_tasks !== undefined && summary.total_tasks !== null) counted.push(`total ${number(summary.total_tasks)}`);
  return counted.join(", ") || "nothing counted";
}

function outcome(summary) {
  return OUTCOMES.find((word) => summary && summary[word] > 0) || "";
}

// --- the archive list ----------------------------------------------------------

async function showList(offset) {
  where("archives");
  const page = await api(`/results?offset=${offset}&limit=${LIST_PAGE}`);
  if (page.count > 0 && offset >= page.count) {  // past the end, say from an old link: the last page
    const last = Math.floor((page.count - 1) / LIST_PAGE) * LIST_PAGE;
    history.replaceState(null, "", `#/?offset=${last}`);
    return showList(last);
  }
  const rows = page.results.map((entry) => {
    const read = entry.status === "completed";
    return el("tr", {class: "link", "data-result": entry.result_id,
                     onclick: () => go(`#/result/${entry.result_id}`)},
      el("td", null, entry.result_id),
      el("td", null, read ? (entry.job || entry.suite_name || "") : entry.archive_location),
      el("td", null, read ? entry.submitter || "" : ""),
      el("td", null, read ? when(entry.start_time) : ""),
      el("td", null, read ? summaryText(entry.summary) : ""),
      el("td", {class: "outcome"}, read ? result(outcome(entry.summary))
        : el("span", {class: "result result-errored"}, "cannot be read")));
  });
  show(el("h1", null, "Job archives"),
    page.count === 0 ? el("p", {class: "muted"}, "No archive was found.") : [
      el("table", {id: "archives"},
        el("tr", null, ["Result id", "Job", "Submitter", "Started", "Summary", "Outcome"].map((h) => el("th", null, h))),
        rows),
      el("p", {class: "muted"}, "Outcome: the worst result the job counted.")],
    pager(offset, LIST_PAGE, page.count, (next) => go(`#/?offset=${next}`), "archives"));
}

// Buttons to move through `count` items shown `size` at a time from `offset`.
function pager(offset, size, count, move, unit) {
  const last = Math.min(offset + size, count);
  const lastPage = Math.max(0, Math.ceil(count / size) - 1) * size;
  const button = (name, label, to, enabled) =>
    el("button", {class: name, onclick: () => move(to), ...(enabled ? {} : {disabled: ""})}, label);
  return el("div", {class: "pager"},
    button("first", "« first", 0, offset > 0),
    button("prev", "‹ previous", Math.max(0, offset - size), offset > 0),
    el("span", {class: "range muted"}, count ? `${unit} ${number(offset + 1)}-${number(last)} of ${number(count)}`
      : `no ${unit}`),
    button("next", "next ›", offset + size, last < count),
    button("last", "last »", lastPage, last < count));
}

// --- one result ------------------------------------------------------------------

function tabs(resultId, active) {
  return el("div", {class: "tabs"},
    el("a", {href: `#/result/${resultId}`, class: active === "sections" ? "active" : null}, "Sections"),
    el("a", {href: `#/result/${resultId}/files`, class: active === "files" ? "active" : null}, "Files"));
}

function metaList(pairs) {
  return el("dl", {class: "meta"},
    pairs.filter(([, value]) => value !== null && value !== undefined && value !== "")
      .map(([name, value]) => [el("dt", null, name), el("dd", null, value instanceof Node ? value : String(value))]));
}

async function showResult(resultId) {
  let overview, scripts;
  try {
    [{overview}, {scripts}] = await Promise.all([api(`/results/${resultId}`), api(`/results/${resultId}/sections`)]);
  } catch (error) {
    // Results no reader understands: what the archive holds is still shown.
    showError(error, tabs(resultId, null));
    return;
  }
  const name = overview.job || overview.suite_name || resultId;
  where(`${resultId} · ${name}`);
  const rows = [];
  for (const script of scripts) {
    for (const section of script.sections) {
      const depth = (section.parents || []).length;
      rows.push(el("tr", {class: "link section", "data-section": section.id,
                          onclick: () => go(`#/result/${resultId}/section/${section.id}`)},
        el("td", {style: `padding-left:${0.6 + depth * 1.4}em`}, section.section_name),
        el("td", {class: "muted"}, section.section_type),
        el("td", null, result(section.result)),
        el("td", {class: "muted"}, duration(section.run_time))));
    }
  }
  show(el("h1", null, name, " ", result(outcome(overview.summary))),
    el("p", {id: "summary"}, summaryText(overview.summary)),
    metaList([["Result id", resultId], ["Submitter", overview.submitter], ["Host", overview.exec_host],
              ["Started", when(overview.start_time)], ["Stopped", when(overview.stop_time)],
              ["Run time", duration(overview.run_time)], ["Archive", overview.archive_location]]),
    tabs(resultId, "sections"),
    el("table", {id: "sections"},
      el("tr", null, ["Section", "Type", "Result", "Run time"].map((h) => el("th", null, h))), rows));
}

// The page a URL asks for: 1 without one. A page that is no whole number
// of 1 or more is page 1, and the URL is put right.
function pageOf(params, hash) {
  const text = params.get("page");
  if (text === null) return 1;
  const page = /^\d+$/.test(text) ? Number(text) : 0;
  if (page >= 1 && String(page) === text) return page;
  history.replaceState(null, "", page >= 1 ? `#${hash}?page=${page}` : `#${hash}`);
  return Math.max(page, 1);
}

// Text shown a page at a time: `size` items a page, the page in the URL
// (`hash`?page=N, page 1 without it), ArrowLeft and ArrowRight turn it.
// `fetch(offset)` answers {count, ...}; `render(answer)` gives the nodes of
// the page.
function pagedView(hash, id, size, unit, fetch, render) {
  const box = el("div", {id}, el("p", {class: "muted"}, "Loading…"));
  const url = (page) => page > 1 ? `#${hash}?page=${page}` : `#${hash}`;
  const view = {key: hash, box, page: 0, pages: 1};
  view.load = async (page, scroll) => {
    const offset = (page - 1) * size;
    const answer = await fetch(offset);
    view.pages = Math.max(1, Math.ceil(answer.count / size));
    if (page > view.pages) {  // a page past the end, say from an old link: the last one
      history.replaceState(null, "", url(view.pages));
      return view.load(view.pages, scroll);
    }
    view.page = page;
    const move = (to) => go(url(to / size + 1));
    box.replaceChildren(pager(offset, size, answer.count, move, unit), render(answer),
      pager(offset, size, answer.count, move, unit));
    if (scroll) box.scrollIntoView();
  };
  // A page that cannot be read is said in the box; the rest of the page stays.
  view.show = (page, scroll) => view.load(page, scroll).catch((error) => {
    view.page = 0;
    box.replaceChildren(el("p", {class: "error"}, error.message));
  });
  view.step = (by) => {
    const page = view.page + by;
    if (view.page && page >= 1 && page <= view.pages) go(url(page));
  };
  return view;
}

// A section's log as its results give it: the lines of its task log, or the
// Robot Framework messages of its test; nothing for a section without a log.
function sectionLogView(resultId, section, format) {
  const base = `/results/${resultId}/sections/${section.id}`;
  const hash = `/result/${resultId}/section/${section.id}`;
  if (format === "robot") {
    return pagedView(hash, "section-log", LOG_PAGE_LINES, "messages",
      (offset) => api(`${base}/log?by=messages&offset=${offset}&limit=${LOG_PAGE_LINES}`),
      (answer) => answer.file_content.length === 0 ? el("p", {class: "muted"}, "No messages.")
        : el("table", {id: "messages"},
          el("tr", null, ["Time", "Level", "Message"].map((h) => el("th", null, h))),
          answer.file_content.map(([time, level, text]) => el("tr", null,
            el("td", {class: "muted nowrap"}, when(robotTime(time))),
            el("td", {class: `level level-${String(level).toLowerCase()}`}, level),
            el("td", {class: "message"}, new AnsiText().nodes(text ?? ""))))));
  }
  if (!section.log_file) {
    const view = pagedView(hash, "section-log", LOG_PAGE_LINES, "lines", null, null);
    view.show = async () => view.box.replaceChildren(el("p", {class: "muted", id: "no-log"},
      "This section has no log: its results name no log file for it."));
    return view;
  }
  return pagedView(hash, "section-log", LOG_PAGE_LINES, "lines",
    (offset) => api(`${base}/log?by=lines&offset=${offset}&limit=${LOG_PAGE_LINES}`),
    (answer) => answer.count === 0 ? el("p", {class: "muted", id: "empty-log"}, "Nothing was logged in this section.")
      : logText(answer.file_content));
}

// Robot Framework's "20240102 03:04:05.678" as "2024-01-02 03:04:05.678".
function robotTime(value) {
  const match = typeof value === "string" && value.match(/^(\d{4})(\d\d)(\d\d) (.*)$/);
  return match ? `${match[1]}-${match[2]}-${match[3]} ${match[4]}` : value;
}

async function showSection(resultId, sectionId, page) {
  const base = `/results/${resultId}/sections/${sectionId}`;
  const [section, executions, {overview}] = await Promise.all([
    api(base), api(`${base}/executions`).catch(() => []), api(`/results/${resultId}`)]);
  where(`${resultId} · ${section.section_name}`);
  const log = sectionLogView(resultId, section, overview.result_format);
  show(el("p", null, el("a", {href: `#/result/${resultId}`}, "‹ all sections")),
    el("h1", null, section.section_name, " ", result(section.result)),
    metaList([["Type", section.section_type], ["Started", when(section.start_time)],
              ["Stopped", when(section.stop_time)], ["Run time", duration(section.run_time)],
              ["Log", section.log_file],
              ["Source", section.source_file ? `${section.source_file}:${section.source_line}` : ""],
              ["Description", section.description]]),
    el("h2", null, "Device executions"),
    executions.length === 0 ? el("p", {class: "muted"}, "None in this section.") :
      el("table", {id: "executions"},
        el("tr", null, ["Device", "Type", "Title", "Started"].map((h) => el("th", null, h))),
        executions.map((execution) => el("tr", {class: "link", "data-execution": execution.execute_id,
            onclick: () => go(`#/result/${resultId}/section/${sectionId}/execution/${execution.execute_id}`)},
          el("td", null, execution.device), el("td", null, execution.execute_type),
          el("td", null, execution.title), el("td", {class: "muted"}, when(execution.start_time))))),
    el("h2", null, overview.result_format === "robot" ? "Messages" : "Log"), log.box);
  paged = log;
  await log.show(page, false);
}

async function showExecution(resultId, sectionId, executeId, page) {
  const hash = `/result/${resultId}/section/${sectionId}/execution/${executeId}`;
  const url = `/results/${resultId}/sections/${sectionId}/executions/${executeId}`;
  let first = await api(`${url}?offset=${(page - 1) * LOG_PAGE_LINES}&limit=${LOG_PAGE_LINES}`);
  const execution = first;
  where(`${resultId} · ${execution.device} ${execution.execute_type}`);
  // The first answer is the page asked for; later pages are asked for.
  const log = pagedView(hash, "execution", LOG_PAGE_LINES, "lines", (offset) => {
    const answer = first && first.offset === offset ? first : api(`${url}?offset=${offset}&limit=${LOG_PAGE_LINES}`);
    first = null;
    return answer;
  }, (answer) => logText(answer.file_content, {id: "execution-log"}));
  show(el("p", null, el("a", {href: `#/result/${resultId}/section/${sectionId}`}, "‹ section")),
    el("h1", null, `${execution.device}: ${execution.title ?? execution.execute_type}`),
    metaList([["Type", execution.execute_type], ["Started", when(execution.start_time)]]),
    log.box);
  paged = log;
  await log.show(page, false);
}

async function showFiles(resultId) {
  const files = await api(`/results/${resultId}/files`);
  where(`${resultId} · files`);
  show(el("h1", null, "Files"), tabs(resultId, "files"),
    el("table", {id: "files"},
      el("tr", null, ["Name", "Size"].map((h) => el("th", null, h))),
      files.map((file) => el("tr", file.is_dir ? null : {class: "link",
          onclick: () => go(`#/result/${resultId}/file/${encodeURIComponent(file.item_path)}`)},
        el("td", {style: `padding-left:${0.6 + Number(file.id.split("-")[0]) * 1.4}em`},
          file.file_name + (file.is_dir ? "/" : "")),
        el("td", {class: "muted"}, file.is_dir ? "" : number(file.file_size))))));
}

async function showFile(resultId, path, page) {
  const name = decodeURIComponent(path);
  where(`${resultId} · ${name}`);
  const url = `/results/${resultId}/files/${name.split("/").map(encodeURIComponent).join("/")}`;
  const file = pagedView(`/result/${resultId}/file/${path}`, "file", FILE_PAGE_BYTES, "bytes",
    (offset) => api(`${url}?offset=${offset}&limit=${FILE_PAGE_BYTES}`), (answer) => logText(answer.file_content));
  show(el("p", null, el("a", {href: `#/result/${resultId}/files`}, "‹ files")), el("h1", null, name), file.box);
  paged = file;
  await file.show(page, false);
}

// --- a running job ------------------------------------------------------------------

function showLive() {
  where(`live · ${viewer.job || ""}`);
  const heading = el("h1", null, `Running job ${viewer.job || ""}`);
  const notice = el("p", {id: "finished"});
  const records = new Map();  // section id -> the latest record, merged
  const rows = new Map();
  const depth = new Map();
  const table = el("table", {id: "live-sections"},
    el("tr", null, ["Section", "Type", "Result", "Started"].map((h) => el("th", null, h))));
  const sectionsBox = el("div", null, el("p", {class: "muted"}, "Waiting for the job's sections…"));
  const filesBox = el("div", {id: "live-files-box"});
  const viewTitle = el("h2", {id: "live-log-title"});
  const viewText = el("pre", {class: "log", id: "live-log"});
  const viewBox = el("div", {hidden: ""}, viewTitle, viewText);
  const tail = el("pre", {class: "log", id: "tail"});
  const errors = el("div", {id: "live-errors"});
  let shown = null;  // what the log view follows: {event_name, name}
  let shownRequest = null;  // and how to ask for it: a function giving the command
  let finished = false;
  const sock = new LiveSocket("/liveview");
  live = sock;

  function finish(resultId) {
    finished = true;
    if (resultId) viewer.result_id = resultId;
    document.getElementById("home").setAttribute("href", homeHash());
    state("finished");
    heading.textContent = `Job ${viewer.job || ""} has finished`;
    notice.replaceChildren("The job has finished. ", viewer.result_id
      ? el("a", {href: `#/result/${viewer.result_id}`, id: "results-link"}, `Open its results (${viewer.result_id})`)
      : "Its results are in its archive once the job runner has written it.");
  }

  function append(pre, text) {
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    if (!pre.ansi) pre.ansi = new AnsiText();
    pre.append(...pre.ansi.nodes(text, true));
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  }

  // Shows one section's log or one file in the log view, following it while it grows.
  function follow(event_name, name, title, request) {
    if (shown) sock.emit("liveview", {cmd: "stop_tailing", data: shown});
    shown = {event_name, name};
    shownRequest = request;
    viewTitle.textContent = title;
    setLog(viewText, "");
    viewBox.hidden = false;
    sock.emit("liveview", request());
    viewBox.scrollIntoView();
  }

  function put(section) {
    if (!section || section.id === undefined || section.id === null) return;
    const id = String(section.id);
    // A stop record carries only what changed: keep what earlier records said.
    const merged = {...(records.get(id) || {})};
    for (const [key, value] of Object.entries(section)) {
      if (value !== null && value !== undefined && value !== "") merged[key] = value;
    }
    if (String(section.event || "").startsWith("stop") && !section.result) merged.result = "finished";
    records.set(id, merged);
    const level = merged.parent_id != null && depth.has(String(merged.parent_id))
      ? depth.get(String(merged.parent_id)) + 1 : 0;
    depth.set(id, level);
    const row = el("tr", {class: "link section", "data-section": id,
                          onclick: () => follow("section_log", id, `Section ${records.get(id).section_name}`,
                                                () => ({cmd: "section_log", data: records.get(id)}))},
      el("td", {style: `padding-left:${0.6 + level * 1.4}em`}, merged.section_name),
      el("td", {class: "muted"}, merged.section_type),
      el("td", null, result(merged.result)),
      el("td", {class: "muted"}, when(merged.start_time)));
    if (rows.has(id)) rows.get(id).replaceWith(row);
    else table.append(row);
    rows.set(id, row);
    sectionsBox.replaceChildren(table);
  }

  function files(list) {
    filesBox.replaceChildren(el("h2", null, "Files"), el("table", {id: "live-files"},
      el("tr", null, ["Name", "Size"].map((h) => el("th", null, h))),
      list.map((file) => el("tr", file.is_dir ? null : {class: "link", "data-file": file.item_path,
          onclick: () => follow("readfile", file.item_path, `File ${file.item_path}`,
                                () => ({cmd: "readfile", data: file.item_path}))},
        el("td", {style: `padding-left:${0.6 + Number(String(file.id).split("-")[0]) * 1.4}em`},
          file.file_name + (file.is_dir ? "/" : "")),
        el("td", {class: "muted"}, file.is_dir ? "" : number(file.file_size))))));
  }

  sock.on("connect", () => {
    state(finished ? "finished" : "connected");
    setLog(tail, "");
    sock.emit("liveview", {cmd: "get_testsuite"});
    sock.emit("liveview", {cmd: "files"});
    sock.emit("liveview", {cmd: "tasklog"});
    if (shownRequest) {  // a new connection: the old one's tails have ended
      setLog(viewText, "");
      sock.emit("liveview", shownRequest());
    }
  });
  sock.on("disconnect", () => { if (!sock.closed && !finished) state("disconnected"); });
  sock.on("liveview", (message) => {
    const {cmd, data} = message;
    if (cmd === "section") put(data);
    else if (cmd === "get_testsuite") data.sections.forEach(put);
    else if (cmd === "files") files(data);
    else if (cmd === "tasklog") append(tail, data);
    else if (cmd === "readfile" && shown && shown.event_name === "readfile" && shown.name === message.filename) {
      append(viewText, data);
    } else if (cmd === "section_log" && shown && shown.event_name === "section_log"
               && shown.name === String(message.section_id)) {
      // While the section runs its log comes in chunks; once it has ended, whole.
      if (message.status === "running") append(viewText, data);
      else setLog(viewText, data);
    } else if (cmd === "error") {
      if (message.received_cmd === "get_testsuite") {
        // The reporter answers no more: the job has ended.
        finish(null);
        sectionsBox.replaceChildren(el("p", {class: "muted", id: "no-sections"},
          "The job's reporter has closed, so its sections are no longer shown here."));
      } else if (shown && message.received_cmd === shown.event_name) {
        viewText.replaceChildren(el("span", {class: "error"}, message.data));
      } else {
        errors.append(el("p", {class: "error"}, message.data));
      }
    }
  });
  sock.on("terminate", (data) => finish(data && data.result_id));
  if (viewer.result_id) finish(viewer.result_id);  // opened after the end
  show(heading, notice, errors, el("h2", null, "Sections"), sectionsBox, viewBox, filesBox,
    el("h2", null, "Task log"), tail);
}

// --- routing ----------------------------------------------------------------------

function showError(error, ...more) {
  where("");
  show(el("h1", null, "This page cannot be shown"),
    el("p", {class: "error", id: "error"}, error.message), more,
    el("p", {class: "back"}, el("a", {href: "#", id: "back", onclick: (event) => {
      event.preventDefault();
      history.back();
    }}, "‹ back"), " · ", el("a", {href: homeHash()}, "home")));
}

function homeHash() {
  // A running job has no archive to list yet: home is the job itself.
  return viewer.live && !viewer.result_id ? "#/live" : "#/";
}

async function route() {
  if (live && !location.hash.startsWith("#/live")) {
    live.close();
    live = null;
  }
  if (!live) state("");
  document.getElementById("home").setAttribute("href", homeHash());
  const hash = location.hash.replace(/^#/, "") || (viewer.live ? "/live" : "/");
  const [path, query] = hash.split("?");
  const parts = path.split("/").filter(Boolean);
  const params = new URLSearchParams(query);
  try {
    // A paged text shown already turns its page without drawing the page anew.
    const page = pageOf(params, path);
    if (paged && paged.key === path && document.body.contains(paged.box)) {
      await paged.show(page, true);
      return;
    }
    paged = null;
    if (parts[0] === "result" && parts[2] === "section" && parts.length === 4) {
      await showSection(parts[1], parts[3], page);
    } else if (parts.length === 0) {
      await showList(offsetOf(params));
    } else if (parts[0] === "live") {
      if (!live) showLive();
    } else if (parts[0] === "result" && parts.length === 2) {
      await showResult(parts[1]);
    } else if (parts[0] === "result" && parts[2] === "files") {
      await showFiles(parts[1]);
    } else if (parts[0] === "result" && parts[2] === "file") {
      await showFile(parts[1], parts.slice(3).join("/"), page);
    } else if (parts[0] === "result" && parts[4] === "execution" && parts.length === 6) {
      await showExecution(parts[1], parts[3], parts[5], page);
    } else {
      throw new Error("No such page.");
    }
  } catch (error) {
    paged = null;
    showError(error);
  }
}

// The offset of the archive list a URL asks for: 0 without one, and for one
// that is no whole number, whose URL is put right.
function offsetOf(params) {
  const text = params.get("offset");
  if (text === null) return 0;
  if (/^\d+$/.test(text)) return Number(text);
  history.replaceState(null, "", "#/");
  return 0;
}

document.addEventListener("keydown", (event) => {
  // ArrowLeft and ArrowRight page through the log, execution or file shown.
  if (!paged || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  if (/^(INPUT|TEXTAREA|SELECT)$/.test(event.target.tagName)) return;
  if (event.key === "ArrowLeft") paged.step(-1);
  else if (event.key === "ArrowRight") paged.step(1);
});

async function start() {
  viewer = await api("/viewer").catch(() => ({live: false}));
  if (!location.hash && !viewer.live && viewer.latest && viewer.result_id) {
    history.replaceState(null, "", `#/result/${viewer.result_id}`);
  }
  window.addEventListener("hashchange", route);
  route();
}

start();
