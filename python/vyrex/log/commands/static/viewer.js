// The log viewer's front end: the archive list, a result's sections as a
// tree, a section's log page by page with its device executions, the files
// of an archive, and for a running job the live sections and task-log tail.
// Plain DOM code; text from the server is always set as text, never as HTML.
"use strict";

const LOG_PAGE_BYTES = 64 * 1024;
const LIST_PAGE = 20;
const main = document.getElementById("main");
let viewer = {live: false};
let live = null;  // the live view's socket, while the live page is shown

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

function show(...nodes) {
  main.replaceChildren(...nodes);
}

function where(text) {
  document.getElementById("where").textContent = text || "";
}

async function api(path) {
  const response = await fetch(path, {headers: {Accept: "application/json"}});
  const body = await response.json();
  if (!response.ok) throw new Error(body.detail || `HTTP ${response.status}`);
  return body;
}

function result(value) {
  const text = value === null || value === undefined || value === "" ? "—" : String(value);
  return el("span", {class: `result result-${text.toLowerCase()}`}, text);
}

function summaryText(summary) {
  if (!summary) return "";
  return ["pass", "fail", "error", "skip", "abort", "block"]
    .filter((key) => summary[key]).map((key) => `${key} ${summary[key]}`).join(", ") || "no results";
}

function go(hash) {
  location.hash = hash;
}

// --- the archive list ----------------------------------------------------------

async function showList(offset) {
  where("archives");
  const page = await api(`/results?offset=${offset}&limit=${LIST_PAGE}`);
  const rows = page.results.map((entry) => {
    const done = entry.status === "completed";
    return el("tr", {class: "link", "data-result": entry.result_id,
                     onclick: () => go(`#/result/${entry.result_id}`)},
      el("td", null, entry.result_id),
      el("td", null, done ? (entry.job || entry.suite_name || "") : entry.archive_location),
      el("td", null, done ? entry.submitter || "" : ""),
      el("td", null, done ? entry.start_time || "" : ""),
      el("td", null, done ? summaryText(entry.summary) : ""),
      el("td", null, result(entry.status)));
  });
  show(el("h1", null, "Job archives"),
    page.count === 0 ? el("p", {class: "muted"}, "No archive was found.") :
      el("table", {id: "archives"},
        el("tr", null, ["Result", "Job", "Submitter", "Started", "Summary", "Status"].map((h) => el("th", null, h))),
        rows),
    pager(offset, LIST_PAGE, page.count, (next) => go(`#/?offset=${next}`), "archives"));
}

function pager(offset, size, count, move, unit) {
  const last = Math.min(offset + size, count);
  return el("div", {class: "pager"},
    el("button", {id: "prev", onclick: () => move(Math.max(0, offset - size)), ...(offset > 0 ? {} : {disabled: ""})},
      "‹ previous"),
    el("span", {class: "muted"}, count ? `${offset + 1}–${last} of ${count} ${unit}` : `0 ${unit}`),
    el("button", {id: "next", onclick: () => move(offset + size), ...(last < count ? {} : {disabled: ""})},
      "next ›"));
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
  const [{overview}, {scripts}] = await Promise.all([
    api(`/results/${resultId}`), api(`/results/${resultId}/sections`)]);
  where(`${resultId} · ${overview.job || overview.suite_name || ""}`);
  const rows = [];
  for (const script of scripts) {
    for (const section of script.sections) {
      const depth = (section.parents || []).length;
      rows.push(el("tr", {class: "link section", "data-section": section.id,
                          onclick: () => go(`#/result/${resultId}/section/${section.id}`)},
        el("td", {style: `padding-left:${0.6 + depth * 1.4}em`}, section.section_name),
        el("td", {class: "muted"}, section.section_type),
        el("td", null, result(section.result)),
        el("td", {class: "muted"}, section.run_time ?? "")));
    }
  }
  show(el("h1", null, overview.job || overview.suite_name || resultId),
    metaList([["Result id", resultId], ["Submitter", overview.submitter], ["Host", overview.exec_host],
              ["Started", overview.start_time], ["Stopped", overview.stop_time], ["Run time", overview.run_time],
              ["Summary", summaryText(overview.summary)], ["Archive", overview.archive_location]]),
    tabs(resultId, "sections"),
    el("table", {id: "sections"},
      el("tr", null, ["Section", "Type", "Result", "Run time"].map((h) => el("th", null, h))), rows));
}

// A log read page by page: `load(offset)` gives {count, file_content}.
function logPager(id, load, unit) {
  const box = el("div", {id});
  const text = el("pre", {class: "log"});
  let offset = 0;
  async function at(next) {
    offset = next;
    const page = await load(offset);
    text.textContent = page.file_content;
    box.replaceChildren(pager(offset, LOG_PAGE_BYTES, page.count, at, unit), text);
  }
  box.append(text);
  at(0).catch((error) => box.replaceChildren(el("p", {class: "error"}, error.message)));
  return box;
}

async function showSection(resultId, sectionId) {
  const base = `/results/${resultId}/sections/${sectionId}`;
  const [section, executions] = await Promise.all([api(base), api(`${base}/executions`).catch(() => [])]);
  where(`${resultId} · ${section.section_name}`);
  show(el("p", null, el("a", {href: `#/result/${resultId}`}, "‹ all sections")),
    el("h1", null, section.section_name, " ", result(section.result)),
    metaList([["Type", section.section_type], ["Started", section.start_time], ["Stopped", section.stop_time],
              ["Run time", section.run_time], ["Log", section.log_file],
              ["Source", section.source_file ? `${section.source_file}:${section.source_line}` : ""],
              ["Description", section.description]]),
    el("h2", null, "Device executions"),
    executions.length === 0 ? el("p", {class: "muted"}, "None in this section.") :
      el("table", {id: "executions"},
        el("tr", null, ["Device", "Type", "Title", "Started"].map((h) => el("th", null, h))),
        executions.map((execution) => el("tr", {class: "link", "data-execution": execution.execute_id,
            onclick: () => go(`#/result/${resultId}/section/${sectionId}/execution/${execution.execute_id}`)},
          el("td", null, execution.device), el("td", null, execution.execute_type),
          el("td", null, execution.title), el("td", {class: "muted"}, execution.start_time)))),
    el("h2", null, "Log"),
    logPager("section-log", (offset) => api(`${base}/log?offset=${offset}&limit=${LOG_PAGE_BYTES}`), "bytes"));
}

async function showExecution(resultId, sectionId, executeId) {
  const execution = await api(`/results/${resultId}/sections/${sectionId}/executions/${executeId}`);
  where(`${resultId} · ${execution.device} ${execution.execute_type}`);
  show(el("p", null, el("a", {href: `#/result/${resultId}/section/${sectionId}`}, "‹ section")),
    el("h1", null, `${execution.device}: ${execution.title}`),
    metaList([["Type", execution.execute_type], ["Started", execution.start_time]]),
    el("pre", {class: "log", id: "execution-log"}, execution.file_content));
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
        el("td", {class: "muted"}, file.is_dir ? "" : file.file_size)))));
}

function showFile(resultId, path) {
  const name = decodeURIComponent(path);
  where(`${resultId} · ${name}`);
  const url = `/results/${resultId}/files/${name.split("/").map(encodeURIComponent).join("/")}`;
  show(el("p", null, el("a", {href: `#/result/${resultId}/files`}, "‹ files")), el("h1", null, name),
    logPager("file", (offset) => api(`${url}?offset=${offset}&limit=${LOG_PAGE_BYTES}`), "bytes"));
}

// --- a running job ------------------------------------------------------------------

function showLive() {
  where(`live · ${viewer.job || ""}`);
  const state = document.getElementById("state");
  const rows = new Map();
  const table = el("table", {id: "live-sections"},
    el("tr", null, ["Section", "Type", "Result", "Started"].map((h) => el("th", null, h))));
  const tail = el("pre", {class: "log", id: "tail"});
  const finished = el("p", {id: "finished"});
  const depth = new Map();

  function put(section) {
    if (!section || section.id === undefined) return;
    const level = section.parent_id != null && depth.has(String(section.parent_id))
      ? depth.get(String(section.parent_id)) + 1 : 0;
    depth.set(String(section.id), level);
    const row = el("tr", {class: "section", "data-section": section.id},
      el("td", {style: `padding-left:${0.6 + level * 1.4}em`}, section.section_name),
      el("td", {class: "muted"}, section.section_type),
      el("td", null, result(section.result)),
      el("td", {class: "muted"}, section.start_time || ""));
    if (rows.has(section.id)) rows.get(section.id).replaceWith(row);
    else table.append(row);
    rows.set(section.id, row);
  }

  live = new LiveSocket("/liveview");
  live.on("connect", () => {
    state.textContent = "connected";
    live.emit("liveview", {cmd: "get_testsuite"});
    live.emit("liveview", {cmd: "tasklog"});
  });
  live.on("disconnect", () => { state.textContent = "disconnected"; });
  live.on("liveview", (message) => {
    if (message.cmd === "section") put(message.data);
    else if (message.cmd === "get_testsuite") message.data.sections.forEach(put);
    else if (message.cmd === "tail_start") tail.textContent = "";
    else if (message.cmd === "tasklog") {
      const atEnd = tail.scrollTop + tail.clientHeight >= tail.scrollHeight - 4;
      tail.append(message.data);
      if (atEnd) tail.scrollTop = tail.scrollHeight;
    } else if (message.cmd === "error") tail.append(el("span", {class: "error"}, `\n${message.data}\n`));
  });
  live.on("terminate", (data) => {
    state.textContent = "finished";
    finished.replaceChildren("The job has finished. ",
      data && data.result_id ? el("a", {href: `#/result/${data.result_id}`}, `Open its results (${data.result_id})`)
        : "");
  });
  show(el("h1", null, `Running job ${viewer.job || ""}`), finished, el("h2", null, "Sections"), table,
    el("h2", null, "Task log"), tail);
}

// --- routing ----------------------------------------------------------------------

async function route() {
  if (live && !location.hash.startsWith("#/live")) { live.close(); live = null; }
  const hash = location.hash.replace(/^#/, "") || (viewer.live ? "/live" : "/");
  const [path, query] = hash.split("?");
  const parts = path.split("/").filter(Boolean);
  try {
    if (parts.length === 0) {
      await showList(Math.max(0, Number(new URLSearchParams(query).get("offset")) || 0));
    } else if (parts[0] === "live") {
      if (!live) showLive();
    } else if (parts[0] === "result" && parts.length === 2) {
      await showResult(parts[1]);
    } else if (parts[0] === "result" && parts[2] === "files") {
      await showFiles(parts[1]);
    } else if (parts[0] === "result" && parts[2] === "file") {
      showFile(parts[1], parts.slice(3).join("/"));
    } else if (parts[0] === "result" && parts[2] === "section" && parts.length === 4) {
      await showSection(parts[1], parts[3]);
    } else if (parts[0] === "result" && parts[4] === "execution") {
      await showExecution(parts[1], parts[3], parts[5]);
    } else {
      show(el("p", {class: "error"}, "No such page."));
    }
  } catch (error) {
    show(el("p", {class: "error", id: "error"}, error.message));
  }
}

async function start() {
  viewer = await api("/viewer").catch(() => ({live: false}));
  document.getElementById("home").onclick = (event) => {
    // In a live view the list waits for the job's archive: stay on the job.
    if (viewer.live) { event.preventDefault(); go("#/live"); }
  };
  if (!location.hash && !viewer.live && viewer.latest && viewer.result_id) {
    history.replaceState(null, "", `#/result/${viewer.result_id}`);
  }
  window.addEventListener("hashchange", route);
  route();
}

start();
