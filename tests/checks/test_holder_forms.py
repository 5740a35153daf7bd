"""The one form of a NoDestructor holder: the check names each one held at namespace scope in
product code, and lets through function-local holders and what is not product code."""
import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "checks" / "holder-forms.sh"

CASES = [
    # (text of a product file, line named by the check or None)
    ("const base::NoDestructor<Shape> REPLY(Shape{});\n", 1),
    ("namespace {\nveltrane::base::NoDestructor<Cache> cache;\n}\n", 2),
    ("inline const base::NoDestructor<Shape> STRICT;\n", 1),
    ("static NoDestructor<std::mutex> mu;\n", 1),
    ("base::NoDestructor<Pool> Pool::instance_;\n", 1),
    ("const Shape& reply() {\n  static const base::NoDestructor<Shape> held(Shape{});\n"
     "  return *held;\n}\n", None),
    ("class Pool {\n  friend class base::NoDestructor<Pool>;\n};\n", None),
    ("// base::NoDestructor<Shape> at namespace scope is refused\n", None),
]


def _run(root):
    return subprocess.run(["bash", str(CHECK), str(root)], capture_output=True, text=True)


@pytest.mark.parametrize("text,line", CASES)
def test_the_check_names_only_holders_at_namespace_scope(tmp_path, text, line):
    site = tmp_path / "lib" / "x" / "src" / "x.cpp"
    site.parent.mkdir(parents=True)
    site.write_text(text)
    result = _run(tmp_path)
    assert (result.returncode != 0) == (line is not None), result.stdout
    if line is not None:
        assert f"lib/x/src/x.cpp:{line}:" in result.stdout, result.stdout


def test_tests_benchmarks_and_fuzz_targets_are_not_product_code(tmp_path):
    for place in ["lib/x/tests/x_test.cpp", "bench/b.cpp", "lib/x/fuzz/f.cpp", "lib/x/src/x_test.cpp"]:
        path = tmp_path / place
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("const base::NoDestructor<Shape> S;\n")
    assert _run(tmp_path).returncode == 0


def test_this_checkout_follows_the_rule():
    result = _run(CHECK.parents[2])
    assert result.returncode == 0, result.stdout
