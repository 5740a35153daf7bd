// The stand-in user interface: start-up progress, machine identity, the service's health.
import { version as routerVersion } from "/assets/index-zioTSqyj.js";
import { formatProgress } from "/assets/index-CxJLqnuy.js";

const api = window.__VELTRANE__;
const config = window.__VELTRANE_CONFIG__ || {};
const $ = (id) => document.getElementById(id);

function log(level, message) {
  if (api && api.log) api.log[level](message).catch(() => {});
}

function setStatus(text) {
  $("status").textContent = text;
}

function showProgress(value) {
  const fraction = typeof value === "number" ? value : 0;
  $("progress-fill").style.width = `${Math.round(fraction * 100)}%`;
  setStatus(`Preparing the application service… ${formatProgress(value)}`);
  document.documentElement.dataset.progress = String(value);
}

async function checkHealth() {
  const url = `http://localhost:${config.apiPort}/health`;
  try {
    const response = await fetch(url, { cache: "no-store" });
    const text = await response.text();
    $("health").textContent = `${response.status} ${text.slice(0, 200)}`;
    document.documentElement.dataset.health = String(response.status);
  } catch (error) {
    $("health").textContent = `unreachable (${error})`;
    document.documentElement.dataset.health = "unreachable";
  }
}

async function main() {
  $("version").textContent = `${config.appVersion || ""} (${config.gitSha || ""}) ui ${routerVersion}`;
  $("machine-readable").textContent = config.machineIdReadable || "—";
  $("machine-id").textContent = config.machineId || "—";
  if (!api) {
    setStatus("The program's bridge is missing.");
    return;
  }
  await api.event.listen("boot-progress", (event) => showProgress(event.payload));
  await api.event.listen("server-ready", () => {
    document.body.classList.add("ready");
    document.documentElement.dataset.boot = "ready";
    setStatus("The application service is ready.");
    checkHealth();
  });
  // Listeners first: whatever the program held back arrives right after this call.
  await api.core.invoke("frontend_ready");
  document.documentElement.dataset.frontend = "ready";
  log("info", "frontend ready");
  const readable = await api.core.invoke("get_machine_id_readable");
  $("machine-readable").textContent = readable;
}

main().catch((error) => {
  setStatus(`Start-up failed: ${error}`);
  log("error", `start-up failed: ${error}`);
});
