"""The house rules a grep can hold: each has one home, and the check names every other site that
writes it again (a planted copy), with the rule it breaks. Among them, that every thread of the
product starts through the prepared start: the check names each site that starts one another
way, and lets through what only holds or asks about threads."""
import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "checks" / "house-rules.sh"

CASES = [
    # (line of product code, named by the check)
    ("std::thread([] {}).detach();", True),
    ("std::thread t([] {});", True),
    ("std::thread t{work};", True),
    ("std::jthread worker(run);", True),
    ("int rc = pthread_create(&t, nullptr, body, arg);", True),
    ("rc = ::pthread_create(&t, &attr, body, arg);", True),
    ("std::thread thread_ = tasks::start_joinable_thread(\"walker\", [] {});", False),
    ("std::thread thread_;", False),
    ("std::vector<std::thread> workers;", False),
    ("new (&thread_) std::thread();", False),
    ("auto n = std::thread::hardware_concurrency();", False),
    ("// std::thread([] {}) would skip the steps", False),
    ("tasks::start_thread(\"shutdown\", [] {});", False),
]


def _run(root):
    return subprocess.run(["bash", str(CHECK), str(root)], capture_output=True, text=True)


@pytest.mark.parametrize("line,named", CASES)
def test_the_check_names_only_threads_started_another_way(tmp_path, line, named):
    site = tmp_path / "desktop" / "src" / "site.cpp"
    site.parent.mkdir(parents=True)
    site.write_text(f"void f() {{\n  {line}\n}}\n")
    result = _run(tmp_path)
    assert (result.returncode != 0) == named, result.stdout
    assert ("desktop/src/site.cpp:2:" in result.stdout) == named, result.stdout


def test_tests_benchmarks_and_the_prepared_start_itself_are_not_product_code(tmp_path):
    raw = "void f() { std::thread([] {}).detach(); }\n"
    for place in ["lib/x/tests/x_test.cpp", "lib/tasks/testing/t.cpp", "bench/b.cpp", "lib/x/fuzz/f.cpp",
                  "desktop/tests/probe.c", "lib/tasks/src/thread_start.cpp", "lib/x/src/x_test.cpp"]:
        path = tmp_path / place
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(raw)
    assert _run(tmp_path).returncode == 0
    (tmp_path / "lib" / "tasks" / "src" / "tasks.cpp").write_text(raw)
    result = _run(tmp_path)
    assert result.returncode == 1 and "lib/tasks/src/tasks.cpp:1:" in result.stdout, result.stdout


# (file, planted line, words of the rule it breaks); each one is named where it stands, its home
# is not.
COPIES = [
    ("lib/x/src/out.cpp", "void append_json_string(std::string& out, std::string_view text);",
     "JSON string writer"),
    ("desktop/src/out.cpp", 'out += "\\\\u00"; append_hex(out, c);', "JSON string writer"),
    ("lib/x/src/scan.cpp", "const bool quote = zero_bytes(w ^ (ONES * '\"'));", "needs escaping"),
    ("lib/x/src/scan.cpp", "auto q = _mm_cmpeq_epi8(v, _mm_set1_epi8('\"'));", "needs escaping"),
    ("desktop/src/b64.cpp",
     'constexpr std::string_view A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";',
     "base64 decoder"),
    ("lib/x/src/sig.cpp", "sodium_base642bin(out, n, t, m, nullptr, &len, nullptr, 1);", "base64 decoder"),
    ("lib/x/src/show.cpp", 'std::snprintf(buf, sizeof buf, "\\\\u{%x}", c);', "debug quote"),
    ("desktop/src/link.cpp", "std::string loggable_link(std::string_view url) {", "loggable"),
    ("lib/http/src/x.cpp", "static std::string redacted_url(const std::string& url);", "loggable"),
    ("desktop/src/x.h", "enum class LogLevel : std::uint8_t { Error = 0, Warn = 1 };", "level enum"),
    ("lib/x/src/x.h", "inline constexpr int LOG_WARN = 1;", "level enum"),
    ("lib/x/src/log.cpp", 'quennet::write_log("X", level, file, line, message, {}, quennet::ALL);',
     "log facade"),
    ("desktop/src/log.cpp", 'quennet::log_warn("DSK", "hello");', "log facade"),
]


@pytest.mark.parametrize("place,line,rule", COPIES)
def test_a_planted_copy_is_named_with_its_site_and_rule(tmp_path, place, line, rule):
    site = tmp_path / place
    site.parent.mkdir(parents=True)
    site.write_text(f"// a copy\n{line}\n")
    result = _run(tmp_path)
    assert result.returncode == 1, result.stdout
    assert f"{place}:2:" in result.stdout and rule in result.stdout, result.stdout


def test_the_homes_and_the_calls_of_each_rule_pass(tmp_path):
    homes = {
        "lib/codec/src/json_string.cpp": 'void append_json_string(std::string& out, std::string_view t) {\n'
                                         '  std::memcpy(p, "\\\\u00", 3);\n  ONES * \'"\';\n}\n',
        "lib/codec/src/base64.cpp": 'constexpr auto S = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";\n',
        "lib/codec/src/debug_quote.cpp": 'std::snprintf(buf, 16, "\\\\u{%x}", c);\n',
        "lib/url/src/url.cpp": "std::string loggable(std::string_view text) {\n",
        "lib/quennet/include/quennet/logger.h": "enum class Level : std::uint8_t { Error = 0, Warn = 1 };\n",
        "lib/quennet/src/tagged_log.cpp": "  write_log(tag_, level, file, line, message, {}, ALL);\n",
        # The page's own records are relayed with the page's position.
        "desktop/src/commands.cpp": "  quennet::write_log(WEB_LOG_TAG, l, target, line, m, {}, quennet::ALL);\n",
        "desktop/src/uses.cpp": "  codec::append_json_string(out, name);\n"
                                '  log("refused " + url::loggable(uri));\n'
                                "  return url::loggable(address);\n"
                                '  dsk_log(Level::Warn, "x");\n'
                                "  enum class Level : std::uint8_t { Top, Params, Inner };\n",
        "lib/x/tests/x_test.cpp": "void append_json_string(std::string& out, std::string_view t);\n",
    }
    for place, text in homes.items():
        path = tmp_path / place
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    result = _run(tmp_path)
    assert result.returncode == 0, result.stdout


def test_this_checkout_follows_the_rule():
    result = _run(CHECK.parents[2])
    assert result.returncode == 0, result.stdout
