// The control panel's page. TControlPanel::Page fills in @TITLE@ (HTML
// text), @TOKEN@ (the token every POST carries), @TIMER@ (true: refresh the
// figures every second) and @STATE@ (the figures at page load, as GET
// /status gives them).
#include "app/ControlPanel.h"

namespace corvane {

// The whole page is one raw string, so its text must never contain the closing sequence )page".
// Page replaces every occurrence of each placeholder, so @TITLE@ is filled in both places. @TOKEN@
// sits inside quotes, while @TIMER@ and @STATE@ sit bare, so they must be a literal and a JSON
// object. The script keeps a generation count that act raises before and after each POST. A status
// answer requested before either raise is dropped, so it cannot undo what the action showed.
// Without the timer, an action updates only the controls, never the figures.
const char kControlPanelPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; background: #eef0f3; color: #1d2733; margin: 0; }
  main { max-width: 420px; margin: 24px auto; background: #fff; border: 1px solid #c8ced6;
         border-radius: 6px; padding: 16px 18px; box-shadow: 0 1px 3px rgba(0,0,0,.08); }
  h1 { font-size: 18px; margin: 0 0 12px; }
  [role=tablist] { display: flex; gap: 2px; border-bottom: 1px solid #c8ced6; }
  [role=tab] { font: inherit; border: 1px solid #c8ced6; border-bottom: none; background: #f4f5f7;
               padding: 5px 16px; border-radius: 4px 4px 0 0; cursor: pointer; margin-bottom: -1px; }
  [role=tab][aria-selected=true] { background: #fff; font-weight: 600; }
  [role=tabpanel] { padding: 12px 2px 0; }
  dl { display: grid; grid-template-columns: auto 1fr; gap: 3px 14px; margin: 0 0 10px; }
  dt { color: #4a5868; } dd { margin: 0; font-variant-numeric: tabular-nums; font-weight: 600; }
  .state { margin: 0 0 8px; color: #4a5868; }
  .state.running::before { content: "\25CF  "; color: #1f8a3b; }
  .state.stopped::before { content: "\25CF  "; color: #b3261e; }
  .buttons { display: flex; gap: 8px; margin-bottom: 10px; }
  button.action { font: inherit; padding: 4px 18px; min-width: 80px; cursor: pointer; }
  button:disabled { cursor: default; }
  ul.hosts { list-style: none; margin: 0; padding: 4px 6px; border: 1px solid #c8ced6; height: 120px;
             overflow-y: auto; font-family: ui-monospace, monospace; background: #fbfbfc; }
  #error { color: #b3261e; background: #fdecea; border: 1px solid #f5c2bd; padding: 6px 8px;
           border-radius: 4px; margin: 10px 0 0; }
  footer { display: flex; align-items: center; gap: 10px; margin-top: 14px; }
  #notice { color: #4a5868; }
  body.busy, body.busy * { cursor: wait !important; }
</style>
</head>
<body>
<main>
<h1 id="title">@TITLE@</h1>
<div role="tablist" id="tabs"></div>
<div id="panels"></div>
<p id="error" role="alert" hidden></p>
<footer><button type="button" class="action" id="close-servers">Close servers</button><span id="notice"></span></footer>
</main>
<script>
"use strict";
const TOKEN = "@TOKEN@";
const TIMER = @TIMER@;
const INITIAL = @STATE@;
const SERVERS = ["nntp", "smtp", "pop3"];
const FIELDS = [["active_threads", "Active Threads:"], ["idle_threads", "Idle Threads:"],
                ["thread_cache_size", "Thread Cache Size"], ["active_connections", "Active Connections:"],
                ["total_sessions", "Total Sessions"]];
let closed = false;
// Bumped when an action starts and when its answer arrives: a status answer
// requested before either is older than what the action showed.
let generation = 0;

function el(tag, props, parent) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  if (parent) parent.appendChild(e);
  return e;
}

function build(state) {
  const tabs = document.getElementById("tabs"), panels = document.getElementById("panels");
  for (const key of SERVERS) {
    const tab = el("button", {type: "button", id: "tab-" + key, textContent: state.servers[key].caption}, tabs);
    tab.setAttribute("role", "tab");
    tab.addEventListener("click", () => select(key));
    const panel = el("section", {id: "panel-" + key}, panels);
    panel.setAttribute("role", "tabpanel");
    const dl = el("dl", {}, panel);
    for (const [field, label] of FIELDS) {
      el("dt", {textContent: label}, dl);
      el("dd", {id: key + "-" + field}, dl);
    }
    el("p", {id: key + "-state", className: "state"}, panel);
    const buttons = el("div", {className: "buttons"}, panel);
    el("button", {type: "button", className: "action", id: key + "-start", textContent: "Start"}, buttons)
      .addEventListener("click", () => act(key, "start"));
    el("button", {type: "button", className: "action", id: key + "-stop", textContent: "Stop"}, buttons)
      .addEventListener("click", () => act(key, "stop"));
    el("ul", {id: key + "-hosts", className: "hosts"}, panel);
  }
  document.getElementById("close-servers").addEventListener("click", closeServers);
  select("nntp");
}

function select(key) {
  for (const k of SERVERS) {
    document.getElementById("tab-" + k).setAttribute("aria-selected", String(k === key));
    document.getElementById("panel-" + k).hidden = k !== key;
  }
}

// Counters and address lists.
function showFigures(state) {
  for (const key of SERVERS) {
    const s = state.servers[key];
    for (const [field] of FIELDS) document.getElementById(key + "-" + field).textContent = String(s[field]);
    const list = document.getElementById(key + "-hosts");
    list.replaceChildren(...s.hosts.map(h => el("li", {textContent: h})));
  }
}

// Running or stopped: the state line and which button can be used.
function showControls(state) {
  for (const key of SERVERS) {
    const s = state.servers[key];
    const line = document.getElementById(key + "-state");
    line.textContent = s.active ? "Running on port " + s.port : "Stopped";
    line.className = "state " + (s.active ? "running" : "stopped");
    document.getElementById(key + "-start").disabled = closed || s.active;
    document.getElementById(key + "-stop").disabled = closed || !s.active;
  }
}

function showError(text) {
  const e = document.getElementById("error");
  e.textContent = text;
  e.hidden = !text;
}

async function post(path) {
  const r = await fetch(path, {method: "POST", headers: {"X-Corvane-Token": TOKEN}});
  return r.json();
}

async function act(key, what) {
  document.body.classList.add("busy");
  generation++;
  try {
    const answer = await post("/servers/" + key + "/" + what);
    generation++;
    if (answer.servers) {
      showControls(answer);
      if (TIMER) showFigures(answer);
    }
    showError(answer.error || "");
  } catch (e) {
    showError(String(e));
  } finally {
    document.body.classList.remove("busy");
  }
}

async function closeServers() {
  try {
    await post("/close");
    closed = true;
    document.getElementById("close-servers").disabled = true;
    for (const key of SERVERS) {
      document.getElementById(key + "-start").disabled = true;
      document.getElementById(key + "-stop").disabled = true;
    }
    document.getElementById("notice").textContent = "Servers closed.";
  } catch (e) {
    showError(String(e));
  }
}

async function refresh() {
  if (closed) return;
  try {
    const asked = generation;
    const state = await (await fetch("/status")).json();
    if (asked === generation) {
      showFigures(state);
      showControls(state);
    }
  } catch (e) {
    // The process may be ending; the next tick tries again.
  }
  setTimeout(refresh, 1000);
}

build(INITIAL);
showFigures(INITIAL);
showControls(INITIAL);
if (TIMER) setTimeout(refresh, 1000);
</script>
</body>
</html>
)page";

}  // namespace corvane
