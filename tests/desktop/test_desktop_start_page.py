"""What the built-in page shows while the first start works, on the build's own service port (no
port override, so the window's policy and the page's way to the service are those a user gets):
a slow install is shown as waiting, never as stopped; a failure is shown with its reason as soon
as the boot knows it, without a second download; a press of "Try again" shows that it was taken,
and a download that works on the second try brings the service up. The loopback download site
and package indexes are the runtime's test peers (tests/runtime/conftest.py), reused here."""
import base64
import hashlib
import importlib.util
import pathlib
import re
import shutil
import signal
import threading
import time
import zipfile

import pytest

_peers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_peers_spec)
_peers_spec.loader.exec_module(boot_helpers)
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers", "UV_PATH")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers
UV_PATH = _fakes.UV_PATH
_harness_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_harness_spec)
_harness_spec.loader.exec_module(_harness)

# Bounds only: every wait ends as soon as the page reports; a first start on a loaded machine
# takes minutes.
BOOT_BOUND = 400
# What a non-production build listens on; the tests below run without the port override.
BUILD_PORT = boot_helpers.BUILD_PORT
# The index's answer delay of the slow install, for each of the two requests a package needs.
INDEX_DELAY_SECS = 7

SCREEN_RECORDER = boot_helpers.SCREEN_RECORDER

# Waits until the start is ready or shows a failure, and reports the screens so far.
UNTIL_SETTLED = r"""
const root = document.documentElement;
const settled = () => root.dataset.boot === "ready" || root.dataset.setup === "failed";
await until(() => settled() && (root.dataset.boot !== "ready" || root.dataset.health !== undefined));
window.__snap();
await report("settled", { boot: root.dataset.boot, health: root.dataset.health, shown: window.__shown.slice() });
"""

# Then, once the test has counted the downloads and said so, presses "Try again" and reports
# what the screen showed right after the press, and the screens until the start settles again.
PRESS_AND_SETTLE = r"""
if (root.dataset.boot !== "ready") {
  @GO_ON@
  const from = window.__shown.length;
  document.getElementById("setup-run").click();
  await new Promise((r) => setTimeout(r, 0));
  const afterPress = window.__shown.slice(from);
  await until(() => window.__shown.length > from + afterPress.length || settled() === false);
  await until(() => settled() && (root.dataset.boot !== "ready" || root.dataset.health !== undefined));
  window.__snap();
  await report("pressed", { boot: root.dataset.boot, health: root.dataset.health, afterPress: afterPress,
                            shown: window.__shown.slice(from) });
}
""".replace("@GO_ON@", _harness.RESIZED)

WORKING_WORDS = re.compile(r"stopped|failed|did not start|unreachable", re.IGNORECASE)


def _texts(screen):
    return " | ".join(str(v) for k, v in screen.items() if k != "t")


build_port = boot_helpers.build_port


def _environment(fakes, make_resources=None):
    """The peers, the build's own port, and a resource folder of the test's when it makes one."""
    def environment(tmp, env):
        boot_helpers.use_peers(fakes, tmp, env)
        del env["VELTRANE_OVERRIDE_SERVICE_PORT"]
        if make_resources:
            env["VELTRANE_OVERRIDE_RESOURCE_DIR"] = str(make_resources(tmp))
    return environment


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(path, files):
    """A wheel of `files` (name -> bytes) with its RECORD."""
    info = next(n.split("/")[0] for n in files if n.endswith(".dist-info/METADATA"))
    record = "".join(f"{n},{_record_hash(d)},{len(d)}\n" for n, d in files.items()) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in {**files, f"{info}/RECORD": record.encode()}.items():
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)


def _slow_install(build_dir, tmp, fakes):
    """A resource folder whose service wheel also needs a small package that only the fake
    indexes serve, and those indexes answer for it only after INDEX_DELAY_SECS."""
    return _install_from_index(build_dir, tmp, fakes, lambda h: time.sleep(INDEX_DELAY_SECS))


def _install_from_index(build_dir, tmp, fakes, before):
    """A resource folder whose service wheel also needs a small package that only the fake
    indexes serve; `before(h)` runs before they answer for it, and may answer itself (True)."""
    service = next((pathlib.Path(build_dir) / "resources" / "dist").glob("veltrane-*.whl"))
    resources = tmp / "slow-resources"
    (resources / "dist").mkdir(parents=True)
    (resources / "build").symlink_to(pathlib.Path(build_dir).resolve() / "resources" / "build")
    with zipfile.ZipFile(service) as z:
        files = {n: z.read(n) for n in z.namelist() if not n.endswith(".dist-info/RECORD")}
    meta = next(n for n in files if n.endswith(".dist-info/METADATA"))
    files[meta] = files[meta].rstrip(b"\n") + b"\nRequires-Dist: veltrane-slowdep==1.0\n"
    _write_wheel(resources / "dist" / service.name, files)

    served = tmp / "slow-index"
    served.mkdir()
    # Whatever the build's own index folder serves, should the service need it.
    for whl in (pathlib.Path(build_dir) / "service" / "index-wheels").glob("*.whl"):
        shutil.copy(whl, served)
    _write_wheel(served / "veltrane_slowdep-1.0-py3-none-any.whl", {
        "veltrane_slowdep/__init__.py": b"",
        "veltrane_slowdep-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: veltrane-slowdep\nVersion: 1.0\n",
        "veltrane_slowdep-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    })
    for index in (fakes.primary, fakes.fallback):
        index.wheel_dir = served
    for prefix, route in list(fakes.indexes.routes.items()):
        def slowed(h, route=route):
            if "slowdep" in h.path and before(h):
                return
            route(h)
        fakes.indexes.routes[prefix] = slowed
    return resources


def _assert_never_stopped_while_working(shown):
    """Until the start settled, no screen says that it stopped or failed."""
    for screen in shown[:-1]:
        assert not WORKING_WORDS.search(_texts(screen)), screen


def _assert_ready(result):
    assert result["boot"] == "ready" and result["health"] == "200", result
    last = result["shown"][-1]
    assert last["status"] == "The application service is ready.", last
    assert last["service"] == f"answering on port {BUILD_PORT}" and not last["panel"], last


def test_a_slow_install_is_shown_as_waiting_for_it_and_never_as_stopped(
        launch, build_dir, request, build_port):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    program = launch(UNTIL_SETTLED, prelude=SCREEN_RECORDER, prepare=_environment(
        fakes, lambda tmp: _slow_install(build_dir, tmp, fakes)))
    result = program.wait_report("settled", timeout=BOOT_BOUND)
    shown = result["shown"]
    _assert_never_stopped_while_working(shown)
    _assert_ready(result)
    # The install's wait is named and counted while the index holds its answer back.
    waits = [int(m.group(1)) for s in shown
             if (m := re.fullmatch(r"Installing the application service package… — waiting (\d+) s", s["status"]))]
    assert waits and max(waits) >= INDEX_DELAY_SECS, [s["status"] for s in shown]
    assert waits == sorted(waits), waits
    assert fakes.downloads.requests == [UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


class FlakySite:
    """Answers the uv archive with 503 `failures` times, then with the archive."""

    def __init__(self, fakes, failures):
        self.left = failures
        good = fakes.downloads.routes[UV_PATH]

        def route(h):
            if self.left > 0:
                self.left -= 1
                return h.reply(503, b"try later")
            return good(h)
        fakes.downloads.routes[UV_PATH] = route


def _start_failing(launch, build_dir, request, failures):
    """A first start whose download site refuses the uv archive `failures` times: the program,
    the peers, and what the page showed until it settled (a failure, the site saw one request)."""
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    FlakySite(fakes, failures)
    program = launch(UNTIL_SETTLED + PRESS_AND_SETTLE, prelude=SCREEN_RECORDER,
                     prepare=_environment(fakes))
    result = program.wait_report("settled", timeout=BOOT_BOUND)
    assert result["boot"] != "ready", result
    _assert_never_stopped_while_working(result["shown"])
    # The boot's own download told the page; nothing downloaded it a second time.
    assert fakes.downloads.requests == [UV_PATH]
    return program, fakes, result["shown"]


def _first_failure(shown):
    return next(i for i, s in enumerate(shown) if WORKING_WORDS.search(_texts(s)))


def test_a_start_that_fails_at_once_shows_its_reason_at_once_and_a_press_shows_it_was_taken(
        launch, build_dir, request, build_port, display):
    program, fakes, shown = _start_failing(launch, build_dir, request, failures=2)
    # The first screen that tells of the failure carries its reason, one status and the button.
    failed = shown[_first_failure(shown)]
    assert failed == shown[-1], shown
    assert failed["status"] == "Start-up has stopped." and failed["panel"], failed
    assert failed["error"] == "Download failed with status: 503 Service Unavailable", failed
    assert failed["title"] != failed["status"], failed
    assert failed["summary"].startswith("Missing: uv package manager"), failed
    assert failed["button"] == "Try again", failed
    assert "Preparing" not in _texts(failed) and "%" not in failed["status"], failed

    _harness.tell_page_to_go_on(display)
    pressed = program.wait_report("pressed", timeout=BOOT_BOUND)
    # The press shows at once, and the second failure's screen is not the first one's.
    taken = pressed["afterPress"][0] if pressed["afterPress"] else pressed["shown"][0]
    assert taken["button"] == "Setting up… (disabled)" and not taken["error"], taken
    assert "attempt 2" in taken["state"], taken
    again = pressed["shown"][-1]
    assert pressed["boot"] != "ready" and again["error"] == failed["error"], pressed
    assert again["state"] != failed["state"] and "Attempt 2 failed" in again["state"], again
    _assert_never_stopped_while_working(pressed["shown"])
    assert fakes.downloads.requests == [UV_PATH, UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


def test_a_download_that_works_on_the_second_try_brings_the_service_up_on_the_build_port(
        launch, build_dir, request, build_port, display):
    program, fakes, first = _start_failing(launch, build_dir, request, failures=1)
    failed = first[-1]
    assert failed["status"] == "Start-up has stopped." and "503" in failed["error"], failed

    _harness.tell_page_to_go_on(display)
    pressed = program.wait_report("pressed", timeout=BOOT_BOUND)
    shown = pressed["shown"]
    _assert_never_stopped_while_working(shown)
    _assert_ready(pressed)
    statuses = [s["status"] for s in shown]
    # In order: the set-up's own steps, the wait for the service on the build's port, ready.
    steps = ["Downloading the uv package manager", "Installing the application service package",
             "The application service is ready."]
    at = [next(i for i, s in enumerate(statuses) if s.startswith(step)) for step in steps]
    assert at == sorted(at), statuses
    # Once ready, nothing of the set-up stays on the screen.
    assert not shown[-1]["panel"] and not shown[-1]["summary"], shown[-1]
    assert fakes.downloads.requests == [UV_PATH, UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


def test_a_site_that_never_answers_is_shown_as_a_counted_wait_then_its_reason_after_one_download(
        launch, build_dir, request, build_port):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    release = threading.Event()
    request.addfinalizer(release.set)
    # The site takes the request and sends nothing, so the download runs into its stall limit.
    fakes.downloads.routes[UV_PATH] = lambda h: release.wait(600)
    program = launch(UNTIL_SETTLED, prelude=SCREEN_RECORDER, prepare=_environment(fakes))
    result = program.wait_report("settled", timeout=BOOT_BOUND)
    shown = result["shown"]
    assert result["boot"] != "ready", result
    _assert_never_stopped_while_working(shown)
    # While the download waits, the page counts the wait for it, up to the stall limit.
    waits = [int(m.group(1)) for s in shown
             if (m := re.fullmatch(r"Downloading the uv package manager… 0% — waiting (\d+) s", s["status"]))]
    assert waits == sorted(waits) and max(waits) >= 50, [s["status"] for s in shown]
    # Then the reason, straight after the wait.
    failed = shown[-1]
    assert shown[-2]["status"].startswith("Downloading the uv package manager"), shown[-2:]
    assert failed["status"] == "Start-up has stopped." and failed["error"].startswith("Failed to download: "), failed
    # The reason names the address it could not download.
    assert failed["error"] == (f"Failed to download: no data for 60000 ms ({fakes.downloads.base}{UV_PATH}). "
                               "Check that this computer is connected to the network and can reach the "
                               "download site."), failed
    assert fakes.downloads.requests == [UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0


def test_try_again_after_a_failed_install_shows_only_the_steps_it_runs(
        launch, build_dir, request, build_port, display):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    broken = threading.Event()
    broken.set()

    def before(h):
        if broken.is_set():
            h.reply(500, b"index broken")
            return True
        return False
    program = launch(UNTIL_SETTLED + PRESS_AND_SETTLE, prelude=SCREEN_RECORDER, prepare=_environment(
        fakes, lambda tmp: _install_from_index(build_dir, tmp, fakes, before)))
    result = program.wait_report("settled", timeout=BOOT_BOUND)
    failed = result["shown"][-1]
    assert result["boot"] != "ready" and failed["status"] == "Start-up has stopped.", failed
    assert failed["summary"] == "Missing: Application service package.", failed
    assert failed["advice"] == \
        'Press "Try again" to run the set-up once more.', failed

    broken.clear()
    _harness.tell_page_to_go_on(display)
    pressed = program.wait_report("pressed", timeout=BOOT_BOUND)
    _assert_ready(pressed)
    statuses = [s["status"] for s in pressed["afterPress"] + pressed["shown"]]
    # The runtime, uv and the virtual environment are there: the set-up goes straight to the
    # package, and the screen never names a step that does not run.
    assert not [s for s in statuses if s.startswith(("Copying", "Downloading", "Creating"))], statuses
    assert any(s.startswith("Installing the application service package") for s in statuses), statuses
    assert fakes.downloads.requests == [UV_PATH]
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
