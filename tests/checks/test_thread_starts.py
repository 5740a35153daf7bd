"""The rule that every thread of the product starts through the prepared start: the check names
each site that starts one another way, and lets through what only holds or asks about threads."""
import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "checks" / "thread-starts.sh"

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


def test_this_checkout_follows_the_rule():
    result = _run(CHECK.parents[2])
    assert result.returncode == 0, result.stdout
