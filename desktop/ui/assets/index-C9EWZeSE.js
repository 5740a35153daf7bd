// The stand-in user interface: start-up progress, machine identity, the service's health, and a
// way out of a start-up that failed.
import { version as routerVersion } from "/assets/index-zioTSqyj.js";
import { formatProgress } from "/assets/index-CxJLqnuy.js";

const api = window.__VELTRANE__;
const config = window.__VELTRANE_CONFIG__ || {};
const $ = (id) => document.getElementById(id);

// The boot's course reaches the page as events ("boot-progress", "server-ready") and through the
// status commands: which pieces of the environment are there, and how the set-up and the service
// stand (a failed set-up with its reason, a service that ended, whether the socket listening on
// the port is the program's own). The page never asks for a set-up of its own but when "Try
// again" is pressed. A set-up under way is never called stopped, however long it takes.
// The service's answers arrive through the HTTP plug-in: the window's policy admits the
// production port only, while other builds' services listen on another one. An answer counts
// only while the program says the port's listener is its own: on a shared machine another
// program (another user's copy, most often) may answer on the same port. A service that ended
// (its port taken) ends the wait at once, with the reason.
const HEALTH_ATTEMPT_MS = 2000;
const HEALTH_POLL_MS = 500;
const HEALTH_WAIT_MS = 120000;
const SERVICE_STATE_POLL_MS = 250;
// A wait is counted on the screen once it is this long, so quick steps do not flicker.
const SHOW_WAIT_AFTER_MS = 2000;
const SCOPE_REFUSAL = "url not allowed on the configured scope";

const PIECES = [
  ["python_installed", "Python runtime"],
  ["uv_installed", "uv package manager"],
  ["venv_created", "Virtual environment"],
  ["wheel_installed", "Application service package"],
];

// What the set-up works on after it reported a value, in its order of steps: [the value the step
// starts from, the value it ends below, its name, whether its values between tell its own
// progress, the piece it makes]. The copy reports per file and the download per piece; the other
// steps only once they are done, so they show no share of their own.
const STEPS = [
  [0, 0.05, "Copying the Python runtime", true, "python_installed"],
  [0.05, 0.15, "Downloading the uv package manager", true, "uv_installed"],
  [0.15, 0.2, "Creating the virtual environment", false, "venv_created"],
  [0.2, 0.9, "Installing the application service package", false, "wheel_installed"],
  [0.9, 1, "Starting the application service", false, null],
];

// The one state the screen shows: "working" (a set-up or the boot runs), "service" (waiting for
// the service to answer), "failed" (a reason, the missing pieces and the button) or "ready".
// `present`: the pieces of the environment that were there when the set-up began.
const view = { state: "working", progress: null, since: Date.now(), attempt: 0, present: new Set() };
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

function stepIndex(value) {
  const i = STEPS.findIndex((step) => value < step[1]);
  return i < 0 ? STEPS.length - 1 : i;
}

// "Downloading the uv package manager… 37%": the step's own share done, where it has one. A value
// on a step's first mark is also the end of the step before it: when the step's piece was there
// already, that step does not run, and the set-up is on to the next one that does.
function stepText(value) {
  if (typeof value !== "number") return "Preparing the application service…";
  let i = stepIndex(value);
  const skipped = value > 0 && value === STEPS[i][0] && view.present.has(STEPS[i][4]);
  if (skipped) while (i < STEPS.length - 1 && view.present.has(STEPS[i][4])) i += 1;
  const [from, below, name, counted] = STEPS[i];
  const own =
    counted && !skipped ? formatProgress(Math.min(1, Math.max(0, (value - from) / (below - from)))) : "";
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

// The service row for a health answer, in words.
function answerText(status) {
  if (status >= 200 && status <= 299) return `answering on port ${config.apiPort}`;
  return `port ${config.apiPort} answers, but not as ready (status ${status})`;
}

// What the program knows of the set-up and its own service (get_service_status): { setup,
// running, listening, port_in_use, error }, null when unknown.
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
    const { status } = await askHealth();
    $("health").textContent = answerText(status);
    document.documentElement.dataset.health = String(status);
  } catch (error) {
    $("health").textContent = `no answer on port ${config.apiPort} (${errorText(error)})`;
    document.documentElement.dataset.health = "unreachable";
  }
}

// True when this run's service answered: a success while the program says the socket listening
// on the port is its own (`ours()`, asked after the answer came). Another program's answer is
// named on the screen while the wait still goes on (`waiting()`): an answer that comes after the
// wait has ended (the service's end was seen meanwhile) must not write over the screen that says
// so.
async function answeredByOurs(ours, waiting) {
  let answer;
  try {
    answer = await askHealth();
  } catch {
    return false;
  }
  if (answer.status < 200 || answer.status > 299) return false;
  if (await ours()) return true;
  if (waiting()) $("health").textContent = `another program answers on port ${config.apiPort}`;
  return false;
}

// Until this run's service answers ({ ready: true }), it ends ({ ready: false, reason,
// portInUse }) or the wait's bound passes ({ ready: false }). The service's state is asked for
// apart from the health requests, so an end is seen at once even while a request to a silent
// port is pending.
async function waitForService() {
  if (view.state === "ready") return { ready: true };
  // The set-up is done: nothing of it stays on the screen while the service comes up.
  $("setup").hidden = true;
  enter("service");
  setPhase("starting");
  const deadline = Date.now() + HEALTH_WAIT_MS;
  let settled = false;
  const ended = (async () => {
    while (!settled && Date.now() < deadline) {
      const state = await serviceState();
      // Ended, or its requests go to another program on the port: no answer of its can come.
      if (state && (state.running === false || state.port_in_use === true))
        return { ready: view.state === "ready", reason: state.error, portInUse: state.port_in_use };
      await sleep(SERVICE_STATE_POLL_MS);
    }
    return null;
  })();
  const ours = async () => {
    const state = await serviceState();
    return Boolean(state && state.listening);
  };
  const answered = (async () => {
    while (!settled && Date.now() < deadline) {
      if (view.state === "ready" || (await answeredByOurs(ours, () => !settled))) return { ready: true };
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
  $("setup-advice").textContent = "";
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
  view.present = new Set(PIECES.map(([key]) => key).filter((key) => status[key] === true));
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

// What the user can do about a failure, in a sentence.
function adviceFor(portInUse) {
  if (portInUse)
    return `Quit the other program that uses port ${config.apiPort}, then press "Try again".`;
  return 'Press "Try again" to run the set-up once more.';
}

// The whole failure screen at once: one status, the reason, what to do, the pieces and the button.
async function showFailure(text, portInUse = false) {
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
  $("setup-advice").textContent = adviceFor(portInUse);
  $("setup-state").textContent = `Attempt ${view.attempt} failed at ${clockText()}.`;
  $("setup-run").textContent = "Try again";
  $("setup-run").disabled = false;
  $("setup").hidden = false;
  setPhase("failed");
}

// After the set-up: the service comes up, or the screen says why not.
async function awaitService() {
  const service = await waitForService();
  if (service.ready) {
    becomeReady();
    return;
  }
  await showFailure(
    service.reason ||
      `The application service did not answer on port ${config.apiPort} within ${HEALTH_WAIT_MS / 1000} s.`,
    service.portInUse === true,
  );
}

// Follows the boot's own set-up through the status command until it has ended: its failure is
// shown with its reason as soon as the program knows it; once its service thread runs, the
// screen waits for the service.
async function followBoot() {
  view.attempt = 1;
  setPhase("running");
  while (view.state === "working") {
    const state = await serviceState();
    if (state && state.setup === "failed") {
      await showFailure(state.error || "The set-up failed.");
      return;
    }
    if (state && state.setup === "done") {
      await awaitService();
      return;
    }
    await sleep(SERVICE_STATE_POLL_MS);
  }
}

// "Try again": runs a set-up of the page's own, while nothing else runs.
async function runSetup() {
  if (view.state !== "failed") return;
  view.attempt += 1;
  // The press shows at once: the old reason and the old list of pieces go, the button says what
  // it does.
  $("setup-error").hidden = true;
  $("setup-error").textContent = "";
  $("setup-advice").textContent = "";
  $("setup-pieces").replaceChildren();
  $("setup-summary").textContent = "";
  $("setup-state").textContent = `Setting up again (attempt ${view.attempt}) since ${clockText()}…`;
  $("setup-run").textContent = "Setting up…";
  $("setup-run").disabled = true;
  $("health").textContent = "not started yet";
  view.progress = null;
  log("info", `set-up attempt ${view.attempt} requested`);
  enter("working");
  setPhase("running");
  try {
    // Null also when the program's service was running already.
    await api.core.invoke("setup_python_environment");
  } catch (error) {
    await showFailure(errorText(error));
    return;
  }
  await awaitService();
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
  await setupPieces();  // which steps the boot's set-up has nothing to do for
  followBoot().catch((error) => showFailure(errorText(error)));
  const readable = await api.core.invoke("get_machine_id_readable");
  $("machine-readable").textContent = readable;
}

main().catch((error) => {
  $("status").textContent = `Start-up failed: ${error}`;
  log("error", `start-up failed: ${error}`);
});
