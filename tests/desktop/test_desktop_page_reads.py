"""What the page's file reads can reach and hold, under Xvfb with the program's real web view: no
file of the data folder reaches the page through a hard link (the token file replaced by a
sign-in, the log the program writes, a log archive, a spool file), and a read whose answer would
be too large to hand back settles with an error instead of leaving the page's call unsettled."""
import importlib.util
import json
import pathlib
import threading
import time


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
        deadline = time.time() + 120
        while not log.exists() and time.time() < deadline:
            time.sleep(0.05)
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
const out = { leaked: 0, refused: 0, other: [] };
while (!(await settle(api.core.plugin("fs", "exists", { path: P.downloads + "/renaming" }))).value)
  await new Promise((r) => setTimeout(r, 50));
for (let i = 0; i < P.reads; ++i) {
  const r = await settle(api.core.plugin("fs", "read_text_file", { path: P.downloads + "/linked.spool" }));
  if (r.ok && r.value.includes("KEPT-BY-THE-PROGRAM")) out.leaked++;
  else if (!r.ok && r.error === "forbidden path: " + P.downloads + "/linked.spool") out.refused++;
  else if (out.other.length < 5) out.other.push(r);
}
await report("reads", out);
"""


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
        while not stop.is_set():
            at = len(renames) % 2
            names[at].rename(names[1 - at])
            renames.append(time.monotonic())
            stop.wait(0.01)  # 100 renames a second

    renamer = threading.Thread(target=rename_on, daemon=True)
    places = {"downloads": str(downloads), "reads": 1500}
    try:
        program = launch(RENAMED_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        renamer.start()
        r = program.wait_report("reads", timeout=300)
    finally:
        stop.set()
        renamer.join(10)

    assert len(renames) > 100, len(renames)
    assert r == {"leaked": 0, "refused": 1500, "other": []}, (r, len(renames))
