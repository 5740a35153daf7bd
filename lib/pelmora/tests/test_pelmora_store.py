"""The pelmora module over the token file. The store reads the environment once per process, so
every scenario runs in a fresh interpreter with its own environment and directory."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import pelmora  # noqa: F401

PRELUDE = """
import base64, json, os, sys, time
import pelmora

def token(payload):
    b64 = base64.urlsafe_b64encode(json.dumps(payload).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2ln"

def current(sub="user-1", seconds=3600):
    return token({"sub": sub, "email": sub + "@example.com", "exp": int(time.time()) + seconds})

def expired(sub="user-1"):
    return token({"sub": sub, "exp": int(time.time()) - 10})

def report(value):
    print(json.dumps(value))
"""


def run(code, env=None, cwd=None):
    """Runs `code` after PRELUDE in a new interpreter; returns what it last report()ed."""
    base = {k: v for k, v in os.environ.items() if not k.startswith(("VELTRANE_", "XDG_CACHE_HOME"))}
    base.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=base, cwd=cwd,
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    lines = proc.stdout.decode().splitlines()
    return json.loads(lines[-1]) if lines else None


@pytest.fixture
def data_dir(tmp_path):
    return tmp_path / "data"


def test_directory_rule_picks_the_first_usable_source(tmp_path):
    d, c, x, h = (str(tmp_path / n) for n in ("d", "c", "x", "h"))
    cases = [
        ({"VELTRANE_DATA_DIR": d, "VELTRANE_CACHE_DIR": c, "XDG_CACHE_HOME": x}, d),
        ({"VELTRANE_DATA_DIR": "", "VELTRANE_CACHE_DIR": c}, c),
        ({"VELTRANE_DATA_DIR": os.fsencode(d) + b"\xff", "VELTRANE_CACHE_DIR": c}, c),  # not UTF-8: unset
        ({"VELTRANE_CACHE_DIR": "", "XDG_CACHE_HOME": x, "HOME": h}, f"{x}/veltrane"),
        ({"XDG_CACHE_HOME": "", "HOME": h}, f"{tmp_path}/veltrane"),  # relative to the working dir
        ({"HOME": h}, f"{h}/.cache/veltrane"),
    ]
    inherited = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()
                 if not k.startswith(("VELTRANE_", "XDG_CACHE_HOME", "HOME"))}
    for case, expected in cases:
        env = dict(inherited)
        env.update({k.encode(): v if isinstance(v, bytes) else os.fsencode(v) for k, v in case.items()})
        proc = subprocess.run([sys.executable, "-c", "import pelmora; pelmora.save_tokens('a', 'r')"],
                              env=env, cwd=tmp_path, capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        target = os.path.join(expected, "auth_tokens.json")
        assert os.path.isfile(target), (case, expected)
        os.remove(target)


def test_environment_is_read_once_when_the_store_is_first_used(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    run(f"""
        os.environ["VELTRANE_DATA_DIR"] = {str(first)!r}
        pelmora.validate_token_claims("x.y.z")  # the pure functions do not create the store
        pelmora.is_token_expired()
        os.environ["VELTRANE_DATA_DIR"] = {str(second)!r}
        pelmora.save_tokens("a", "r")
    """, {"VELTRANE_DATA_DIR": str(tmp_path / "never")})
    assert (first / "auth_tokens.json").is_file()
    assert not second.exists() and not (tmp_path / "never").exists()


def test_token_without_expiry_is_stored_but_never_handed_out(data_dir):
    got = run("""
        assert pelmora.save_tokens("not-a-jwt", "refresh-1") is None
        t = pelmora.load_tokens()
        report([t.access_token, t.refresh_token, t.expires_at, pelmora.get_access_token(),
                pelmora.is_token_expired(), pelmora.is_authenticated(), pelmora.get_refresh_token(),
                pelmora.get_token_expiry(), pelmora.get_user_claims()])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    assert got == ["not-a-jwt", "refresh-1", None, None, True, False, "refresh-1", None, None]


def test_file_is_written_byte_for_byte_owner_only_and_without_leftovers(data_dir):
    access = 'a"\\/\b\f\n\r\t\x01\x7f\u00e9\U0001F600'
    got = run(f"""
        os.umask(0)
        pelmora.save_tokens({access!r}, "r", expires_at="2030-01-01T00:00:00Z")
        report(pelmora.load_tokens().saved_at)
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    expected = json.dumps({"access_token": access, "refresh_token": "r", "expires_at": "2030-01-01T00:00:00Z",
                           "saved_at": got}, indent=2, ensure_ascii=False)
    path = data_dir / "auth_tokens.json"
    assert path.read_bytes() == expected.encode()
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert os.listdir(data_dir) == ["auth_tokens.json"]
    assert got.endswith("+00:00") and "T" in got


def test_a_new_process_finds_a_current_record_only_by_reading_it(data_dir):
    env = {"VELTRANE_DATA_DIR": str(data_dir)}
    run("pelmora.save_tokens(current('desk'), 'r')", env)
    got = run("""
        before = pelmora.is_token_expired()
        report([before, pelmora.is_authenticated(), pelmora.is_token_expired(),
                pelmora.get_user_claims().to_dict()["sub"], pelmora.get_access_token() is not None])
    """, env)
    assert got == [True, True, False, "desk", True]


def test_an_expired_record_is_kept_but_names_no_user(data_dir):
    got = run("""
        pelmora.save_tokens(expired(), "r", expires_at=None)
        t = pelmora.load_tokens()
        report([t is not None, pelmora.get_token_expiry() == t.expires_at, t.expires_at is not None,
                pelmora.get_user_claims(), pelmora.get_access_token(), pelmora.is_authenticated()])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    assert got == [True, True, True, None, None, False]


def test_keyword_none_expiry_takes_the_tokens_own(data_dir):
    got = run("""
        tok = token({"sub": "u", "exp": 4102444800})
        pelmora.save_tokens(access_token=tok, refresh_token="r", expires_at=None)
        a = pelmora.get_token_expiry()
        pelmora.save_tokens(tok, "r")
        report([a, pelmora.get_token_expiry()])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    assert got == ["2100-01-01T00:00:00+00:00"] * 2


def test_token_data_hides_the_tokens_and_is_an_immutable_copy(data_dir):
    got = run("""
        pelmora.save_tokens("secret-access", "secret-refresh")
        a, b = pelmora.load_tokens(), pelmora.load_tokens()
        errors = []
        for name in ("access_token", "refresh_token", "expires_at", "saved_at", "other"):
            try:
                setattr(a, name, "x")
            except AttributeError:
                errors.append(name)
        pelmora.clear_tokens()
        report([repr(a), a.saved_at, a is b, [a.access_token, a.saved_at] == [b.access_token, b.saved_at],
                errors, a.access_token])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    shown, saved_at, same, equal, errors, kept = got
    assert shown == f"TokenData(access_token=..., refresh_token=..., expires_at=None, saved_at={saved_at})"
    assert "secret" not in shown
    assert (same, equal, kept) == (False, True, "secret-access")  # not tied to the cleared store
    assert errors == ["access_token", "refresh_token", "expires_at", "saved_at", "other"]


def test_failed_save_raises_the_os_text_and_keeps_what_was_held(data_dir):
    got = run("""
        import resource, signal
        pelmora.save_tokens(current("first"), "r1")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, hard))
        try:
            pelmora.save_tokens(current("second"), "secret-r2")
            error = None
        except RuntimeError as e:
            error = str(e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        report([error, pelmora.load_tokens().refresh_token, pelmora.get_user_claims().sub,
                sorted(os.listdir(os.environ["VELTRANE_DATA_DIR"]))])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    assert got == ["File too large (os error 27)", "r1", "first", ["auth_tokens.json"]]


def test_save_into_a_directory_that_cannot_be_created(tmp_path):
    (tmp_path / "file").write_text("x")
    got = run("""
        try:
            pelmora.save_tokens("a", "r")
        except RuntimeError as e:
            report([type(e).__name__, str(e), pelmora.load_tokens()])
    """, {"VELTRANE_DATA_DIR": str(tmp_path / "file" / "sub")})
    assert got == ["RuntimeError", "Not a directory (os error 20)", None]


def test_wrong_arguments_fail_before_the_store_is_touched(data_dir):
    run("""
        for args in ((1, "r"), ("a", None), ("a", "r", 5)):
            try:
                pelmora.save_tokens(*args)
            except TypeError:
                pass
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    assert not data_dir.exists()


def test_bad_files_read_as_no_tokens_without_raising(data_dir):
    valid = json.dumps({"access_token": "a", "refresh_token": "r", "expires_at": None, "saved_at": "s"})
    got = run(f"""
        path = os.path.join(os.environ["VELTRANE_DATA_DIR"], "auth_tokens.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        contents = [b"", {valid[:-3].encode()!r}, b"not json", b"[]", b"\\xff\\xfe",
                    b'{{"access_token":"a","access_token":"a","refresh_token":"r","saved_at":"s"}}',
                    b'{{"access_token":"a","refresh_token":"r","saved_at":1}}',
                    b'{{"access_token":"a","refresh_token":"r"}}',
                    {valid.encode()!r} + b"x"]
        outcomes = []
        for content in contents + ["dir"]:
            if content == "dir":
                os.mkdir(path)  # clear_tokens below removed the last file
            else:
                with open(path, "wb") as f:
                    f.write(content)
            outcomes.append([pelmora.reload_from_disk(), pelmora.load_tokens(), pelmora.get_access_token(),
                             pelmora.is_authenticated(), pelmora.get_user_claims(), pelmora.get_refresh_token(),
                             pelmora.get_token_expiry(), pelmora.is_token_expired(), pelmora.clear_tokens()])
        os.rmdir(path)
        with open(path, "w") as f:
            f.write({valid!r})
        report([outcomes, pelmora.reload_from_disk().refresh_token])
    """, {"VELTRANE_DATA_DIR": str(data_dir)})
    outcomes, recovered = got
    assert outcomes == [[None, None, None, False, None, None, None, True, None]] * 10
    assert recovered == "r"


def test_another_process_sees_a_new_record_once_its_own_is_not_current(data_dir):
    env = {"VELTRANE_DATA_DIR": str(data_dir)}
    got = run(f"""
        import subprocess
        def other(code):
            subprocess.run([sys.executable, "-c", "import pelmora, time; " + code], check=True)
        other("pelmora.save_tokens('opaque-1', 'r1')")            # no expiry: never current
        first = pelmora.get_access_token()
        tok = current("second")
        other(f"pelmora.save_tokens({{tok!r}}, 'r2')")
        second = pelmora.get_user_claims().sub
        other("pelmora.save_tokens('opaque-3', 'r3', '2999-01-01T00:00:00+00:00')")
        kept = pelmora.get_user_claims().sub                       # own copy still current
        pelmora.reload_from_disk()
        report([first, second, kept, pelmora.get_access_token()])
    """, env)
    assert got == [None, "second", "second", "opaque-3"]
