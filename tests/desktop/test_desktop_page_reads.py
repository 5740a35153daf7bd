"""What the page's file reads can reach and hold, under Xvfb with the program's real web view: no
file of the data folder reaches the page through a hard link (the token file replaced by a
sign-in, the log the program writes, a log archive, a spool file), and a read whose answer would
be too large to hand back settles with an error instead of leaving the page's call unsettled; a
Downloads folder that is the home opens none of it."""
import errno
import importlib.util
import json
import os
import pathlib
import threading
import time

from repo_conftest import wait_until


def _load(name):
    found = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


FakeCloud = _load("fake_cloud").FakeCloud

READ_COMMANDS = ("read_text_file", "read_file", "read_text_file_lines", "exists", "stat")

HARD_LINKS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = {};
const fs = (cmd, args) => settle(api.core.plugin("fs", cmd, args));
// The sign-in saves new tokens over the file a hard link in Downloads was made to.
out["sign in"] = await settle(api.core.invoke("check_email", { email: "a@x" }));
// The test links the files the program keeps once the program has written its log.
while (!(await fs("exists", { path: P.downloads + "/linked" })).value) await new Promise((r) => setTimeout(r, 50));
for (const name of P.links) {
  for (const cmd of P.commands) {
    const r = await fs(cmd, { path: P.downloads + "/" + name });
    out[name + " " + cmd] = r;
    if (cmd === "read_text_file_lines" && r.ok) {
      const lines = [];
      for (let next; (next = await fs("read_text_file_lines_next", { rid: r.value })).ok && !next.value.done;)
        lines.push(next.value.line);
      out[name + " lines"] = lines;
    }
  }
}
await report("reads", out);
"""


def test_no_file_of_the_data_folder_reaches_the_page_through_a_hard_link(launch, tmp_path):
    downloads = tmp_path / "home" / "Downloads"
    data_dir = tmp_path / "data" / "com.veltrane.app"
    token = data_dir / "auth_tokens.json"
    log = data_dir / "logs" / "veltrane.jsonl"
    kept = {"archive.gz": data_dir / "logs" / "veltrane.20261216T100000.000000Z.jsonl.gz",
            "spool.bin": data_dir / "spool" / "logs" / "spool.1.arrows"}
    cloud = FakeCloud()
    cloud.auth_script = [(200, json.dumps({"is_new_user": False, "requires_authentication": False,
                                           "access_token": "NEW-ACCESS", "refresh_token": "NEW-REFRESH"}).encode())]

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        data_dir.mkdir(parents=True)
        token.write_text('{"access_token": "OLD-ACCESS", "refresh_token": "OLD-REFRESH", '
                         '"expires_at": null, "saved_at": "2026-01-01T00:00:00+00:00"}')
        token.chmod(0o600)
        (downloads / "token-before-save.json").hardlink_to(token)
        for name, path in kept.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("KEPT-BY-THE-PROGRAM\n")
            (downloads / name).hardlink_to(path)

    def link_the_log():
        wait_until(log.exists, "log file of the program")
        (downloads / "log.jsonl").hardlink_to(log)
        (downloads / "linked").write_text("")

    places = {"downloads": str(downloads), "commands": READ_COMMANDS,
              "links": ["token-before-save.json", "log.jsonl", *kept]}
    linker = threading.Thread(target=link_the_log, daemon=True)
    try:
        program = launch(HARD_LINKS_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n",
                         extra_env={"VELTRANE_OVERRIDE_PRODUCT_API_BASE": cloud.base})
        linker.start()
        r = program.wait_report("reads", timeout=240)
    finally:
        cloud.stop()
        if linker.ident is not None:  # not started when the launch itself failed
            linker.join(10)

    assert r["sign in"]["ok"], r["sign in"]
    saved = json.loads(token.read_text())
    assert (saved["access_token"], saved["refresh_token"]) == ("NEW-ACCESS", "NEW-REFRESH")
    # The file the link still names was emptied when the sign-in replaced it.
    assert r["token-before-save.json read_text_file"] == {"ok": True, "value": ""}
    assert r["token-before-save.json lines"] == []
    for name in ("log.jsonl", *kept):
        for cmd in READ_COMMANDS:
            assert r[f"{name} {cmd}"] == {"ok": False, "error": f"forbidden path: {downloads / name}"}, (name, cmd)
    text = json.dumps({k: v for k, v in r.items() if k != "sign in"})  # the sign-in answers its tokens
    for secret in ("OLD-ACCESS", "OLD-REFRESH", "NEW-ACCESS", "KEPT-BY-THE-PROGRAM"):
        assert secret not in text, secret


TOO_LARGE_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = {};
const bounded = (p) => Promise.race([settle(p), new Promise((r) => setTimeout(() => r("never settled"), 90000))]);
out["nul text"] = await bounded(api.core.plugin("fs", "read_text_file", { path: P.downloads + "/nul.bin" }));
out["after"] = await bounded(api.core.plugin("fs", "read_text_file", { path: P.downloads + "/a.txt" }));
await report("reads", out);
"""


def test_a_read_whose_answer_is_too_large_settles_with_an_error(launch, tmp_path):
    downloads = tmp_path / "home" / "Downloads"

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        # 64 MiB of NUL bytes: each is six bytes of escaped answer text.
        with open(downloads / "nul.bin", "wb") as f:
            f.truncate(64 << 20)
        (downloads / "a.txt").write_text("small")

    places = {"downloads": str(downloads)}
    program = launch(TOO_LARGE_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    r = program.wait_report("reads", timeout=240)
    assert r["nul text"] != "never settled"
    assert r["nul text"]["ok"] is False
    assert r["nul text"]["error"].startswith(f"the answer to this read of {downloads / 'nul.bin'} would take "), r
    assert r["after"] == {"ok": True, "value": "small"}


RENAMED_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = { leaked: 0, refused: 0, other: [], reads: 0 };
const exists = async (name) => (await settle(api.core.plugin("fs", "exists", { path: P.downloads + "/" + name }))).value;
await report("reading", null);
while (!(await exists("renaming"))) await new Promise((r) => setTimeout(r, 50));
// At least P.reads reads, and on until the renamer has made all its renames.
for (let renamed = false; out.reads < P.reads || !renamed; ++out.reads) {
  if (out.reads % 50 === 0 && out.reads >= P.reads) renamed = await exists("renamed");
  const r = await settle(api.core.plugin("fs", "read_text_file", { path: P.downloads + "/linked.spool" }));
  if (r.ok && r.value.includes("KEPT-BY-THE-PROGRAM")) out.leaked++;
  else if (!r.ok && r.error === "forbidden path: " + P.downloads + "/linked.spool") out.refused++;
  else if (out.other.length < 5) out.other.push(r);
}
await report("reads", out);
"""

# The renames the page's reads run beside, at 100 a second.
RENAMES = 300


def test_a_data_folder_file_being_renamed_never_reaches_the_page(launch, tmp_path):
    """The program renames its own files (log rotation, finished spool files): a file renamed in
    its folder 100 times a second while the page reads a hard link to it is refused every time."""
    downloads = tmp_path / "home" / "Downloads"
    spool = tmp_path / "data" / "com.veltrane.app" / "spool" / "logs"
    names = [spool / "spool.1.arrows", spool / "spool.1.sent"]
    stop = threading.Event()
    renames = []

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        spool.mkdir(parents=True)
        for i in range(200):
            (spool / f"other.{i}").write_text("other\n")
        names[0].write_text("KEPT-BY-THE-PROGRAM\n")
        (downloads / "linked.spool").hardlink_to(names[0])

    def rename_on():
        (downloads / "renaming").write_text("")
        while not stop.is_set() and len(renames) < RENAMES:
            at = len(renames) % 2
            names[at].rename(names[1 - at])
            renames.append(time.monotonic())
            stop.wait(0.01)  # the pace of the renames, not a wait for anything
        (downloads / "renamed").write_text("")

    renamer = threading.Thread(target=rename_on, daemon=True)
    places = {"downloads": str(downloads), "reads": 1500}
    try:
        program = launch(RENAMED_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        program.wait_report("reading")
        renamer.start()
        r = program.wait_report("reads", timeout=300)
    finally:
        stop.set()
        if renamer.ident is not None:  # not started when the launch itself failed
            renamer.join(10)

    assert len(renames) > 100, len(renames)
    assert r["reads"] >= 1500, r
    assert r == {"leaked": 0, "refused": r["reads"], "other": [], "reads": r["reads"]}, (r, len(renames))


HOME_AS_DOWNLOADS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = {};
const fs = (cmd, args) => settle(api.core.plugin("fs", cmd, args));
for (const rel of P.files) out[rel] = await fs("read_text_file", { path: P.home + "/" + rel });
out["read_dir home"] = await fs("read_dir", { path: P.home });
out["read_dir .ssh"] = await fs("read_dir", { path: P.home + "/.ssh" });
out["before the pick"] = await fs("read_text_file", { path: P.picked });
out["pick"] = await settle(api.core.plugin("dialog", "open", { multiple: false }));
out["after the pick"] = await fs("read_text_file", { path: P.picked });
await report("reads", out);
"""


def test_a_downloads_folder_that_is_the_home_opens_only_what_a_dialog_picked(launch, tmp_path):
    """user-dirs.dirs names the home itself as the Downloads folder ("$HOME/", as it does for a
    user with no folder of its own for downloads): no file of the home reaches the page, nor its
    listing, only the file the user picks in a dialog; the log says why."""
    home = tmp_path / "home"
    files = {"Desktop/passwords.txt": "HUNTER2", "Documents/tax-2026.pdf": "TAX-RETURN",
             "notes.txt": "PRIVATE-NOTES", ".ssh/id_ed25519": "PRIVATE-KEY"}
    picked = home / "Documents" / "report.csv"

    def prepare(tmp, env):
        for rel, text in {**files, "Documents/report.csv": "a,b\n1,2\n"}.items():
            (home / rel).parent.mkdir(parents=True, exist_ok=True)
            (home / rel).write_text(text)
        (tmp / "config").mkdir(parents=True, exist_ok=True)
        (tmp / "config" / "user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/"\n')
        env["VELTRANE_OVERRIDE_TEST_DIALOG_ANSWER"] = str(picked)

    places = {"home": str(home), "files": list(files), "picked": str(picked)}
    program = launch(HOME_AS_DOWNLOADS_BODY, prepare=prepare,
                     prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    r = program.wait_report("reads")
    for rel in files:
        assert r[rel] == {"ok": False, "error": f"forbidden path: {home}/{rel}"}, rel
    assert r["read_dir home"] == {"ok": False, "error": f"forbidden path: {home}"}
    assert r["read_dir .ssh"] == {"ok": False, "error": f"forbidden path: {home}/.ssh"}
    assert r["before the pick"] == {"ok": False, "error": f"forbidden path: {picked}"}
    assert r["pick"] == {"ok": True, "value": str(picked)}
    assert r["after the pick"] == {"ok": True, "value": "a,b\n1,2\n"}
    text = json.dumps(r)
    for secret in files.values():
        assert secret not in text, secret
    said = [m for record in program.log_records() if "is not readable by the page" in (m := json.dumps(record))]
    assert len(said) == 1 and f"The Downloads folder {home}" in said[0], program.log_records()[-20:]
    assert "it is the home folder; the page reads only files picked in a dialog" in said[0], said


FIRST_CHECK_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const fs = (cmd, args) => settle(api.core.plugin("fs", cmd, args));
const out = {};
// At once after start, while the data folder's index is being walked (the test holds the walk):
// each read waits for the walk and is answered as after it.
await report("asking", null);
const first = fs("read_text_file", { path: P.downloads + "/mine.txt" });
const kept = fs("read_text_file", { path: P.downloads + "/kept.txt" });
out.first = await first;
out["kept while walked"] = await kept;
await report("first", out.first);
out.own = await fs("read_text_file", { path: P.downloads + "/mine.txt" });
out.kept = await fs("read_text_file", { path: P.downloads + "/kept.txt" });
await report("reads", out);
"""


def _writer_of(fifo):
    """The FIFO opened for writing once a reader waits on it, else nothing."""
    try:
        return [os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)]
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        raise


def test_the_first_hard_link_check_with_100000_files_in_the_data_folder(launch, tmp_path):
    """With 100,000 files in the data folder, a multiply-linked file in Downloads read while the
    walk of the folder's index is under way (the test holds it back) waits for the walk and is
    answered as after it: a file of the user's own is read, a hard link to a data-folder file is
    refused as a forbidden path, before and after."""
    downloads = tmp_path / "home" / "Downloads"
    data_dir = tmp_path / "data" / "com.veltrane.app"
    hold = tmp_path / "walk-hold"

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        for d in range(100):
            folder = data_dir / "venv" / str(d)
            folder.mkdir(parents=True)
            for f in range(1000):
                os.close(os.open(folder / f"{f}.py", os.O_CREAT | os.O_WRONLY, 0o600))
        (data_dir / "venv" / "7" / "7.py").write_text("KEPT-BY-THE-PROGRAM\n")
        (downloads / "kept.txt").hardlink_to(data_dir / "venv" / "7" / "7.py")
        (tmp / "mine.txt").write_text("the user's own\n")
        (downloads / "mine.txt").hardlink_to(tmp / "mine.txt")
        os.mkfifo(hold)
        env["VELTRANE_OVERRIDE_TEST_HOLD_INDEX_WALK"] = str(hold)

    places = {"downloads": str(downloads)}
    program = launch(FIRST_CHECK_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    program.wait_report("asking", timeout=300)
    writer = wait_until(lambda: _writer_of(hold), "walk waiting on its hold", alive=program.proc,
                        detail=program.output)
    # Nothing is answered while the walk is held (a refusal at once was the old answer).
    assert not [r for r in program.reports() if r["kind"] == "first"], program.reports()
    os.close(writer[0])
    r = program.wait_report("reads", timeout=300)
    own = {"ok": True, "value": "the user's own\n"}
    assert r["first"] == own and r["own"] == own, r
    kept = {"ok": False, "error": f"forbidden path: {downloads}/kept.txt"}
    assert r["kept while walked"] == kept and r["kept"] == kept, r
