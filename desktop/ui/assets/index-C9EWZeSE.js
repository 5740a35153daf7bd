// The stand-in user interface: start-up progress, machine identity, the service's health, and a
// way out of a start-up that stopped.
import { version as routerVersion } from "/assets/index-zioTSqyj.js";
import { formatProgress } from "/assets/index-CxJLqnuy.js";

const api = window.__VELTRANE__;
const config = window.__VELTRANE_CONFIG__ || {};
const $ = (id) => document.getElementById(id);

// The boot tells the page nothing when it fails, so a start-up that has neither progressed nor
// become ready for this long is taken as stopped and the user is offered a set-up of their own.
const STALL_MS = 10000;
// After a set-up of the page's own the program sends no "server-ready": the page asks the
// service itself, each attempt bounded, until it answers or the wait is given up.
const HEALTH_ATTEMPT_MS = 2000;
const HEALTH_POLL_MS = 500;
const HEALTH_WAIT_MS = 120000;

const PIECES = [
  ["python_installed", "Python runtime"],
  ["uv_installed", "uv package manager"],
  ["venv_created", "Virtual environment"],
  ["wheel_installed", "Application service package"],
];

let ready = false;
let setupRunning = false;
let stallTimer = null;
// The first stall runs the set-up once by itself, so its own error text (no network, a site that
// does not answer, a digest that does not match) shows without a press; later tries are the
// user's, through the button.
let setupTriedByItself = false;

function log(level, message) {
  if (api && api.log) api.log[level](message).catch(() => {});
}

function setStatus(text) {
  $("status").textContent = text;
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

function showProgress(value) {
  const fraction = typeof value === "number" ? value : 0;
  $("progress-fill").style.width = `${Math.round(fraction * 100)}%`;
  setStatus(`Preparing the application service… ${formatProgress(value)}`);
  document.documentElement.dataset.progress = String(value);
}

function healthUrl() {
  return `http://localhost:${config.apiPort}/health`;
}

async function checkHealth() {
  try {
    const response = await fetch(healthUrl(), { cache: "no-store" });
    const text = await response.text();
    $("health").textContent = `${response.status} ${text.slice(0, 200)}`;
    document.documentElement.dataset.health = String(response.status);
  } catch (error) {
    $("health").textContent = `unreachable (${error})`;
    document.documentElement.dataset.health = "unreachable";
  }
}

async function serviceAnswers() {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_ATTEMPT_MS);
  try {
    const response = await fetch(healthUrl(), { cache: "no-store", signal: controller.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

async function waitForService() {
  const deadline = Date.now() + HEALTH_WAIT_MS;
  while (Date.now() < deadline) {
    if (ready || (await serviceAnswers())) return true;
    await sleep(HEALTH_POLL_MS);
  }
  return false;
}

function becomeReady() {
  if (ready) return;
  ready = true;
  setupRunning = false;
  clearTimeout(stallTimer);
  $("setup").hidden = true;
  $("progress-fill").style.width = "100%";
  document.body.classList.add("ready");
  document.documentElement.dataset.boot = "ready";
  setStatus("The application service is ready.");
  checkHealth();
}

function watchForStall() {
  clearTimeout(stallTimer);
  if (!ready && !setupRunning) stallTimer = setTimeout(onStall, STALL_MS);
}

function onProgress(value) {
  showProgress(value);
  // Progress while only the offer is up means the boot was slow, not stopped.
  if (!setupRunning && document.documentElement.dataset.setup === "offered") {
    $("setup").hidden = true;
    setPhase("withdrawn");
  }
  watchForStall();
}

// Shows which pieces of the private Python environment are on disk.
async function showSetupStatus() {
  const list = $("setup-pieces");
  $("setup").hidden = false;
  let status;
  try {
    status = await api.core.invoke("check_python_setup");
  } catch (error) {
    list.replaceChildren();
    $("setup-summary").textContent = `The set-up could not be checked: ${errorText(error)}`;
    return;
  }
  list.replaceChildren(
    ...PIECES.map(([key, label]) => {
      const present = status[key] === true;
      const item = document.createElement("li");
      item.className = present ? "present" : "missing";
      item.dataset.piece = key;
      item.textContent = `${label}: ${present ? "present" : "missing"}`;
      return item;
    }),
  );
  const missing = PIECES.filter(([key]) => status[key] !== true).map(([, label]) => label);
  $("setup-summary").textContent = missing.length
    ? `Missing: ${missing.join(", ")}.`
    : "The Python environment is complete, but the application service has not answered.";
}

async function onStall() {
  if (ready || setupRunning) return;
  log("warn", `no start-up progress for ${STALL_MS / 1000} s; offering a set-up`);
  setStatus("Start-up has stopped.");
  $("health").textContent = "did not start";
  await showSetupStatus();
  if (ready || setupRunning) return;
  $("setup-state").textContent = "The application service did not start.";
  setPhase("offered");
  if (!setupTriedByItself) {
    setupTriedByItself = true;
    log("info", "running the set-up once to show why the start stopped");
    await runSetup();
  }
}

async function setupFailed(text) {
  if (ready) return;
  setupRunning = false;
  log("error", `set-up failed: ${text}`);
  $("setup-error").textContent = text;
  $("setup-error").hidden = false;
  $("setup-state").textContent = "The set-up failed.";
  setStatus("Start-up has stopped.");
  await showSetupStatus();
  $("setup-run").textContent = "Try again";
  $("setup-run").disabled = false;
  setPhase("failed");
}

async function runSetup() {
  if (setupRunning || ready) return;
  setupRunning = true;
  clearTimeout(stallTimer);
  $("setup-run").disabled = true;
  $("setup-error").hidden = true;
  $("setup-error").textContent = "";
  $("setup-state").textContent = "Setting up the Python environment…";
  setPhase("running");
  try {
    await api.core.invoke("setup_python_environment");
  } catch (error) {
    await setupFailed(errorText(error));
    return;
  }
  $("setup-state").textContent = "Set-up complete; waiting for the application service…";
  setPhase("starting");
  if (await waitForService()) {
    becomeReady();
    return;
  }
  await setupFailed(
    `The application service did not answer on port ${config.apiPort} within ${HEALTH_WAIT_MS / 1000} s.`,
  );
}

async function main() {
  $("version").textContent = `${config.appVersion || ""} (${config.gitSha || ""}) ui ${routerVersion}`;
  $("machine-readable").textContent = config.machineIdReadable || "—";
  $("machine-id").textContent = config.machineId || "—";
  if (!api) {
    setStatus("The program's bridge is missing.");
    return;
  }
  $("setup-run").addEventListener("click", () => {
    runSetup().catch((error) => setupFailed(errorText(error)));
  });
  await api.event.listen("boot-progress", (event) => onProgress(event.payload));
  await api.event.listen("server-ready", becomeReady);
  // Listeners first: whatever the program held back arrives right after this call.
  await api.core.invoke("frontend_ready");
  document.documentElement.dataset.frontend = "ready";
  watchForStall();
  log("info", "frontend ready");
  const readable = await api.core.invoke("get_machine_id_readable");
  $("machine-readable").textContent = readable;
}

main().catch((error) => {
  setStatus(`Start-up failed: ${error}`);
  log("error", `start-up failed: ${error}`);
});
