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
// production port only, while other builds' services listen on another one. An answer counts
// only when it carries this run's instance value: on a shared machine another program (another
// user's copy, most often) may answer on the same port. And the program tells whether its own
// service still runs: one that ended (its port taken) ends the wait at once, with the reason.
const HEALTH_ATTEMPT_MS = 2000;
const HEALTH_POLL_MS = 500;
const HEALTH_WAIT_MS = 120000;
const SERVICE_STATE_POLL_MS = 250;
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

// What the set-up works on after it reported a value, in its order of steps: [the value the step
// starts from, the value it ends below, its name, whether its values between tell its own
// progress]. The copy reports per file and the download per piece; the other steps only once
// they are done, so they show no share of their own.
const STEPS = [
  [0, 0.05, "Copying the Python runtime", true],
  [0.05, 0.15, "Downloading the uv package manager", true],
  [0.15, 0.2, "Creating the virtual environment", false],
  [0.2, 0.9, "Installing the application service package", false],
  [0.9, 1, "Starting the application service", false],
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

function stepOf(value) {
  for (const step of STEPS) if (value < step[1]) return step;
  return STEPS[STEPS.length - 1];
}

// "Downloading the uv package manager… 37%": the step's own share done, where it has one.
function stepText(value) {
  if (typeof value !== "number") return "Preparing the application service…";
  const [from, below, name, counted] = stepOf(value);
  const own = counted ? formatProgress(Math.min(1, Math.max(0, (value - from) / (below - from)))) : "";
  return `${name}…${own ? ` ${own}` : ""}`;
}

function setHeading(text) {
  $("heading").textContent = text;
}

function waited() {
  const ms = Date.now() - view.since;
  return ms >= SHOW_WAIT_AFTER_MS ? ` — waiting ${Math.floor(ms / 1000)} s` : "";
}

function render() {
  if (view.state === "working") {
    $("status").textContent = `${stepText(view.progress)}${waited()}`;
  } else if (view.state === "service") {
    $("status").textContent =
      `Waiting for the application service to answer on port ${config.apiPort}${waited()}`;
  }
}

function enter(state) {
  view.state = state;
  view.since = Date.now();
  setHeading("Starting up");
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
// Whoever listens on the port answers it; see answeredByOurs.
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

// The health answer's instance value, or null when it has none (another program's answer).
function instanceOf(text) {
  try {
    const body = JSON.parse(text);
    return body && typeof body.instance === "string" ? body.instance : null;
  } catch {
    return null;
  }
}

// The answer as the screen shows it: the instance value only identifies the run.
function shownAnswer(text) {
  try {
    const body = JSON.parse(text);
    if (body && typeof body === "object" && !Array.isArray(body)) {
      delete body.instance;
      return JSON.stringify(body);
    }
  } catch {
    // not JSON: shown as it came
  }
  return text.slice(0, 200);
}

// What the program knows of its own service: { running, instance, error }, null when unknown.
async function serviceState() {
  try {
    return await api.core.invoke("get_service_status");
  } catch (error) {
    log("warn", `service status unknown: ${errorText(error)}`);
    return null;
  }
}

async function checkHealth() {
  try {
    const { status, text } = await askHealth();
    $("health").textContent = `${status} ${shownAnswer(text)}`;
    document.documentElement.dataset.health = String(status);
  } catch (error) {
    $("health").textContent = `unreachable (${errorText(error)})`;
    document.documentElement.dataset.health = "unreachable";
  }
}

// True when this run's service answered; another program's answer is named on the screen while
// the wait still goes on (`waiting()`): an answer that comes after the wait has ended (the
// service's end was seen meanwhile) must not write over the screen that says so.
async function answeredByOurs(instance, waiting) {
  let answer;
  try {
    answer = await askHealth();
  } catch {
    return false;
  }
  if (answer.status < 200 || answer.status > 299) return false;
  if (instance && instanceOf(answer.text) === instance) return true;
  if (waiting()) $("health").textContent = `another program answers on port ${config.apiPort}`;
  return false;
}

// Until this run's service answers ({ ready: true }), it ends ({ ready: false, reason }) or the
// wait's bound passes ({ ready: false }). The service's state is asked for apart from the health
// requests, so an end is seen at once even while a request to a silent port is pending.
async function waitForService() {
  if (view.state === "ready") return { ready: true };
  // The set-up is done: nothing of it stays on the screen while the service comes up.
  $("setup").hidden = true;
  enter("service");
  setPhase("starting");
  const deadline = Date.now() + HEALTH_WAIT_MS;
  let instance = null;
  let settled = false;
  const ended = (async () => {
    while (!settled && Date.now() < deadline) {
      const state = await serviceState();
      if (state && typeof state.instance === "string") instance = state.instance;
      if (state && state.running === false) return { ready: view.state === "ready", reason: state.error };
      await sleep(SERVICE_STATE_POLL_MS);
    }
    return null;
  })();
  const answered = (async () => {
    while (!settled && Date.now() < deadline) {
      if (view.state === "ready" || (instance && (await answeredByOurs(instance, () => !settled))))
        return { ready: true };
      await sleep(HEALTH_POLL_MS);
    }
    return { ready: view.state === "ready" };
  })();
  const outcome = await Promise.race([ended.then((result) => result || answered), answered]);
  settled = true;
  return outcome;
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
  // The boot's run ends at 1.0, which may come after the page has seen the service answer;
  // a set-up of the page's own ends at its last step.
  if (view.attempt <= 1) document.documentElement.dataset.progress = "1";
  document.body.classList.add("ready");
  document.documentElement.dataset.boot = "ready";
  setHeading("Ready");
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
  setHeading("Stopped");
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
  const service = await waitForService();
  if (service.ready) {
    becomeReady();
    return;
  }
  await showFailure(
    service.reason ||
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
