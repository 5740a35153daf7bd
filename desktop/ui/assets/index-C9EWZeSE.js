// The stand-in user interface: start-up progress, machine identity, the service's health, and a
// way out of a start-up that failed.
import { version as routerVersion } from "/assets/index-zioTSqyj.js";
import { formatProgress } from "/assets/index-CxJLqnuy.js";

const api = window.__VELTRANE__;
const config = window.__VELTRANE_CONFIG__ || {};
const $ = (id) => document.getElementById(id);

// The program sends no event when a start fails. What it does offer is the set-up command: one
// issued while the boot's own set-up runs waits for that run and answers with its outcome, and
// the first one issued after the boot ended answers with the boot's outcome. So the page asks
// at once, shows the boot's progress while the answer is pending, and learns a failure's reason
// the moment the boot does; only a press of "Try again" runs a set-up of its own. A pending
// set-up is never called stopped, however long it takes.
// The service's answers arrive through the HTTP plug-in: the window's policy admits the
// production port only, while other builds' services listen on another one.
const HEALTH_ATTEMPT_MS = 2000;
const HEALTH_POLL_MS = 500;
const HEALTH_WAIT_MS = 120000;
// A wait is counted on the screen once it is this long, so quick steps do not flicker.
const SHOW_WAIT_AFTER_MS = 2000;
// The service refuses a second start with this text; after a set-up it means the service is up.
const ALREADY_RUNNING = "Python server is already running";
const SCOPE_REFUSAL = "url not allowed on the configured scope";

const PIECES = [
  ["python_installed", "Python runtime"],
  ["uv_installed", "uv package manager"],
  ["venv_created", "Virtual environment"],
  ["wheel_installed", "Application service package"],
];

// What the set-up works on after it reported a value, in its order of steps.
const STEPS = [
  [0.05, "Copying the Python runtime"],
  [0.15, "Downloading the uv package manager"],
  [0.2, "Creating the virtual environment"],
  [0.9, "Installing the application service package"],
  [1, "Starting the application service"],
];

// The one state the screen shows: "working" (a set-up or the boot runs), "service" (waiting for
// the service to answer), "failed" (a reason, the missing pieces and the button) or "ready".
const view = { state: "working", progress: null, since: Date.now(), attempt: 0 };
let clock = null;

function log(level, message) {
  if (api && api.log) api.log[level](message).catch(() => {});
}

// Commands reject with a text; anything else is shown as well as it can be.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return JSON.stringify(error);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function setPhase(phase) {
  document.documentElement.dataset.setup = phase;
}

function stepName(value) {
  if (typeof value !== "number") return "Preparing the application service";
  for (const [below, name] of STEPS) if (value < below) return name;
  return STEPS[STEPS.length - 1][1];
}

function waited() {
  const ms = Date.now() - view.since;
  return ms >= SHOW_WAIT_AFTER_MS ? ` — waiting ${Math.floor(ms / 1000)} s` : "";
}

function render() {
  if (view.state === "working") {
    const shown = formatProgress(view.progress);
    $("status").textContent = `${stepName(view.progress)}…${shown ? ` ${shown}` : ""}${waited()}`;
  } else if (view.state === "service") {
    $("status").textContent =
      `Waiting for the application service to answer on port ${config.apiPort}${waited()}`;
  }
}

function enter(state) {
  view.state = state;
  view.since = Date.now();
  render();
}

function showProgress(value) {
  // Once ready, a later set-up (one that found the service already there) changes nothing.
  if (view.state === "ready") return;
  const fraction = typeof value === "number" ? value : 0;
  $("progress-fill").style.width = `${Math.round(fraction * 100)}%`;
  document.documentElement.dataset.progress = String(value);
  if (view.state === "failed") return;
  view.progress = value;
  view.since = Date.now();
  render();
}

function healthUrl() {
  return `http://localhost:${config.apiPort}/health`;
}

// One bounded request to the service's health endpoint: { status, text }, or a thrown error.
async function askHealth() {
  if (api.http) {
    let rid = null;
    try {
      rid = await api.http.fetch({ url: healthUrl(), method: "GET" });
    } catch (error) {
      // A port outside the plug-in's scope (a test build's own port) is in the window's policy.
      if (!errorText(error).startsWith(SCOPE_REFUSAL)) throw new Error(errorText(error));
    }
    if (rid !== null) {
      const timer = setTimeout(() => api.http.fetchCancel({ rid }).catch(() => {}), HEALTH_ATTEMPT_MS);
      try {
        const reply = await api.http.fetchSend({ rid });
        const body = atob(await api.http.fetchReadBody({ rid }));
        return { status: reply.status, text: body };
      } catch (error) {
        throw new Error(errorText(error));
      } finally {
        clearTimeout(timer);
      }
    }
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_ATTEMPT_MS);
  try {
    const response = await fetch(healthUrl(), { cache: "no-store", signal: controller.signal });
    return { status: response.status, text: await response.text() };
  } finally {
    clearTimeout(timer);
  }
}

async function checkHealth() {
  try {
    const { status, text } = await askHealth();
    $("health").textContent = `${status} ${text.slice(0, 200)}`;
    document.documentElement.dataset.health = String(status);
  } catch (error) {
    $("health").textContent = `unreachable (${errorText(error)})`;
    document.documentElement.dataset.health = "unreachable";
  }
}

async function serviceAnswers() {
  try {
    const { status } = await askHealth();
    return status >= 200 && status <= 299;
  } catch {
    return false;
  }
}

async function waitForService() {
  if (view.state === "ready") return true;
  // The set-up is done: nothing of it stays on the screen while the service comes up.
  $("setup").hidden = true;
  enter("service");
  setPhase("starting");
  const deadline = Date.now() + HEALTH_WAIT_MS;
  while (Date.now() < deadline) {
    if (view.state === "ready" || (await serviceAnswers())) return true;
    await sleep(HEALTH_POLL_MS);
  }
  return view.state === "ready";
}

function becomeReady() {
  if (view.state === "ready") return;
  view.state = "ready";
  clearInterval(clock);
  $("setup").hidden = true;
  $("setup-pieces").replaceChildren();
  $("setup-summary").textContent = "";
  $("setup-state").textContent = "";
  $("setup-error").hidden = true;
  $("setup-error").textContent = "";
  $("progress-fill").style.width = "100%";
  document.body.classList.add("ready");
  document.documentElement.dataset.boot = "ready";
  $("status").textContent = "The application service is ready.";
  $("health").textContent = "answering; asking for its health…";
  checkHealth();
}

// Which pieces of the private Python environment are on disk, as list items and a summary.
async function setupPieces() {
  let status;
  try {
    status = await api.core.invoke("check_python_setup");
  } catch (error) {
    return { items: [], summary: `The set-up could not be checked: ${errorText(error)}` };
  }
  const items = PIECES.map(([key, label]) => {
    const present = status[key] === true;
    const item = document.createElement("li");
    item.className = present ? "present" : "missing";
    item.dataset.piece = key;
    item.textContent = `${label}: ${present ? "present" : "missing"}`;
    return item;
  });
  const missing = PIECES.filter(([key]) => status[key] !== true).map(([, label]) => label);
  const summary = missing.length
    ? `Missing: ${missing.join(", ")}.`
    : "The Python environment is complete, but the application service has not answered.";
  return { items, summary };
}

function clockText() {
  return new Date().toLocaleTimeString("en-GB", { hour12: false });
}

// The whole failure screen at once: one status, the reason, the pieces and the button.
async function showFailure(text) {
  if (view.state === "ready") return;
  log("error", `set-up failed: ${text}`);
  const { items, summary } = await setupPieces();
  if (view.state === "ready") return;
  view.state = "failed";
  $("status").textContent = "Start-up has stopped.";
  $("health").textContent = "not running";
  $("setup-pieces").replaceChildren(...items);
  $("setup-summary").textContent = summary;
  $("setup-error").textContent = text;
  $("setup-error").hidden = false;
  $("setup-state").textContent = `Attempt ${view.attempt} failed at ${clockText()}.`;
  $("setup-run").textContent = "Try again";
  $("setup-run").disabled = false;
  $("setup").hidden = false;
  setPhase("failed");
}

// Asks for a set-up: the first time this hears the boot's outcome (see above), later it runs a
// new one. Only a press of the button, while nothing else runs, gets here a second time.
async function runSetup() {
  if (view.state === "ready" || (view.attempt > 0 && view.state !== "failed")) return;
  view.attempt += 1;
  if (view.attempt > 1) {
    // The press shows at once: the old reason and the old list of pieces go, the button says
    // what it does.
    $("setup-error").hidden = true;
    $("setup-error").textContent = "";
    $("setup-pieces").replaceChildren();
    $("setup-summary").textContent = "";
    $("setup-state").textContent = `Setting up again (attempt ${view.attempt}) since ${clockText()}…`;
    $("setup-run").textContent = "Setting up…";
    $("setup-run").disabled = true;
    $("health").textContent = "not started yet";
    view.progress = null;
    log("info", `set-up attempt ${view.attempt} requested`);
  }
  enter("working");
  setPhase("running");
  try {
    await api.core.invoke("setup_python_environment");
  } catch (error) {
    const text = errorText(error);
    // The service was started by someone else (the boot, most often): it is there.
    if (!text.includes(ALREADY_RUNNING)) {
      await showFailure(text);
      return;
    }
  }
  if (await waitForService()) {
    becomeReady();
    return;
  }
  await showFailure(
    `The application service did not answer on port ${config.apiPort} within ${HEALTH_WAIT_MS / 1000} s.`,
  );
}

async function main() {
  $("version").textContent = `${config.appVersion || ""} (${config.gitSha || ""}) ui ${routerVersion}`;
  $("machine-readable").textContent = config.machineIdReadable || "—";
  $("machine-id").textContent = config.machineId || "—";
  if (!api) {
    $("status").textContent = "The program's bridge is missing.";
    return;
  }
  $("setup-run").addEventListener("click", () => {
    runSetup().catch((error) => showFailure(errorText(error)));
  });
  await api.event.listen("boot-progress", (event) => showProgress(event.payload));
  await api.event.listen("server-ready", becomeReady);
  // Listeners first: whatever the program held back arrives right after this call.
  await api.core.invoke("frontend_ready");
  document.documentElement.dataset.frontend = "ready";
  $("health").textContent = "not started yet";
  clock = setInterval(render, 1000);
  render();
  log("info", "frontend ready");
  runSetup().catch((error) => showFailure(errorText(error)));
  const readable = await api.core.invoke("get_machine_id_readable");
  $("machine-readable").textContent = readable;
}

main().catch((error) => {
  $("status").textContent = `Start-up failed: ${error}`;
  log("error", `start-up failed: ${error}`);
});
