"""What the first start shows and leaves behind: the download step counts its own share of the
archive (not the whole set-up's), a quit in the middle of the download leaves no partial archive,
and the window's first size fits a screen smaller than the size it asks for. The loopback download
site is the runtime's test peer (tests/runtime/conftest.py), reused here."""
import importlib.util
import pathlib
import signal
import threading

_peers_spec = importlib.util.spec_from_file_location(
    "desktop_boot_helpers", pathlib.Path(__file__).with_name("boot_helpers.py"))
boot_helpers = importlib.util.module_from_spec(_peers_spec)
_peers_spec.loader.exec_module(boot_helpers)
_fakes = boot_helpers.load("uv_archive", "index_wheels", "peers", "UV_PATH")
uv_archive, index_wheels, peers = _fakes.uv_archive, _fakes.index_wheels, _fakes.peers
_harness_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_harness_spec)
_harness_spec.loader.exec_module(_harness)

# A bound only: the waits end as soon as the page reports.
REPORT_BOUND = 240
# The share of the archive the download site sends before it stalls.
SENT_PERCENT = 37

# Waits until the set-up's progress shows the download's last piece, then reports the screen.
DOWNLOADING = r"""
const root = document.documentElement;
const text = (id) => (document.getElementById(id) || { textContent: null }).textContent;
// The set-up maps the download's share f to 0.05 + 0.1 f.
await until(() => Number(root.dataset.progress) >= 0.05 + 0.1 * (@SENT@ - 0.5) / 100);
await new Promise((r) => setTimeout(r, 0));
await report("downloading", { heading: text("heading"), status: text("status"), progress: root.dataset.progress });
""".replace("@SENT@", str(SENT_PERCENT))


def test_the_download_shows_its_own_share_and_a_quit_in_its_middle_leaves_no_archive(
        launch, build_dir, request):
    boot_helpers.require_service_wheel(build_dir)
    fakes = request.getfixturevalue("peers")
    stalled = threading.Event()
    request.addfinalizer(stalled.set)
    sent = len(fakes.archive) * SENT_PERCENT // 100

    def part_then_stall(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/gzip")
        h.send_header("Content-Length", str(len(fakes.archive)))
        h.end_headers()
        h.wfile.write(fakes.archive[:sent])
        h.wfile.flush()
        stalled.wait(600)
    fakes.downloads.routes[_fakes.UV_PATH] = part_then_stall
    program = launch(DOWNLOADING, prepare=lambda tmp, env: boot_helpers.use_peers(fakes, tmp, env))
    shown = program.wait_report("downloading", timeout=REPORT_BOUND)
    # 37 % of the archive, where the whole set-up is at 9 %.
    assert shown["status"].startswith(f"Downloading the uv package manager… {SENT_PERCENT}%"), shown
    assert shown["heading"] == "Starting up", shown

    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    downloads = pathlib.Path(program.env["XDG_DATA_HOME"]) / "com.veltrane.app" / "runtime" / "downloads"
    assert downloads.is_dir() and list(downloads.iterdir()) == []


SIZE = r"""
const version = document.getElementById("version").getBoundingClientRect();
await report("size", { inner: [window.innerWidth, window.innerHeight], versionRight: version.right });
"""


def test_the_first_window_fits_a_screen_smaller_than_it_asks_for(launch, small_display):
    program = launch(SIZE, extra_env={"DISPLAY": small_display})
    page = program.wait_report("size", timeout=REPORT_BOUND)
    x, y, width, height, _ = _harness.window_geometry(small_display)
    assert (width, height) == (1280, 720), (x, y, width, height)
    assert x >= 0 and y >= 0 and x + width <= 1280 and y + height <= 720, (x, y, width, height)
    assert page["inner"] == [1280, 720] and page["versionRight"] <= 1280, page
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
