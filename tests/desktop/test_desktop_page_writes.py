"""End-to-end checks that the page writes no file: the web engine's own downloads (a scripted
`<a download>` of a blob or a data: address, the same inside a frame, an attachment answered to a
frame) are refused when they start, with or without the user's folder settings, and every refusal
is logged by address (never its query) and suggested name."""
import importlib.util
import json
import pathlib
import time

import pytest

from repo_conftest import wait_until

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)

DOWNLOAD_BODY = r"""
const save = (doc, href, name) => {
  const a = doc.createElement("a");
  a.href = href;
  a.download = name;
  doc.body.appendChild(a);
  a.click();  // from script: no gesture of the user's
  a.remove();
};
save(document, "data:text/plain,echo%20from%20the%20page", ".bash_login");
// A frame of the page's own origin saves in its own browsing context (a second save in the same
// one would cancel the first before it starts).
const frame = document.createElement("iframe");
frame.src = "/splash.html";
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
const inner = frame.contentWindow;
save(inner.document, inner.URL.createObjectURL(new inner.Blob(["the page's text\n"])), "notes.txt");
await report("saved", null);
"""


@pytest.mark.parametrize("folder_settings", [True, False], ids=["user-dirs", "no-folder-settings"])
def test_the_page_writes_no_file_through_downloads(launch, folder_settings):
    def prepare(tmp, env):
        home = pathlib.Path(env["HOME"])
        (home / "Downloads").mkdir(parents=True)
        # The user's own files of the names the page picks, where a download would land.
        for folder in (home, home / "Downloads"):
            (folder / "notes.txt").write_text("the user's own notes\n")
        if folder_settings:
            (tmp / "config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')

    program = launch(DOWNLOAD_BODY, prepare=prepare)
    home = pathlib.Path(program.env["HOME"])
    before = _harness.tree(home)
    program.wait_report("saved")

    def refusals():
        return [r for r in program.log_records() if "refused a download" in r.get("msg", "")]

    def unchanged():
        after = _harness.tree(home)
        return after == before or f"the page wrote {sorted(k for k in after if after[k] != before.get(k))}"

    def refused_both():
        assert unchanged() is True, unchanged()
        return len(refusals()) >= 2
    wait_until(refused_both, "two refusals", alive=program.proc,
               detail=lambda: f"refusals: {refusals()}\n{program.output()}")
    time.sleep(1)  # a write that would still follow a refusal
    assert unchanged() is True, unchanged()

    # Each refusal names the address (a data: one by its media type alone) and the name asked for.
    lines = [r["msg"] for r in refusals()]
    assert any('data:text/plain as "bash_login"' in line for line in lines), lines
    assert any('blob:veltrane-app://localhost/' in line and 'as "notes.txt"' in line for line in lines), lines
    assert all(r["lvl"] == "W" and r["sub"] == "WBV" for r in refusals())
    assert "from%20the%20page" not in json.dumps(program.log_records())
    assert program.proc.poll() is None
