"""The floors of the prompt side of lib/ondrix: blocks under tools under prompts. The check names
each include or build line by which a lower floor reaches up, and lets through what stays on its
floor or reaches down."""
import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "checks" / "ondrix-layers.sh"

# Headers the fake floors hold, as the real ones do.
FILES = [
    "lib/ondrix/prompts/include/ondrix/prompts/keys.h",
    "lib/ondrix/prompts/src/records_internal.h",
    "lib/ondrix/tools/include/ondrix/tools/tools.h",
    "lib/ondrix/tools/src/tools_internal.h",
    "lib/ondrix/blocks/include/ondrix/blocks/blocks.h",
    "lib/ondrix/blocks/src/text_cipher.h",
]

CASES = [
    # (file, line written into it, named by the check)
    ("lib/ondrix/tools/src/format.cpp", '#include "ondrix/prompts/keys.h"', True),
    ("lib/ondrix/tools/src/format.cpp", '#include "records_internal.h"', True),
    ("lib/ondrix/tools/tests/tools_test.cpp", '#include "ondrix/prompts/dispatch.h"', True),
    ("lib/ondrix/blocks/src/block.cpp", '#include "ondrix/tools/tools.h"', True),
    ("lib/ondrix/blocks/src/block.cpp", '#include "tools_internal.h"', True),
    ("lib/ondrix/blocks/src/block.cpp", '#  include "ondrix/prompts/keys.h"', True),
    ("lib/ondrix/tools/CMakeLists.txt", "target_link_libraries(ondrix_tools PUBLIC ondrix_prompts)",
     True),
    ("lib/ondrix/tools/CMakeLists.txt", "target_include_directories(t PRIVATE ../prompts/src)", True),
    ("lib/ondrix/blocks/CMakeLists.txt", "add_subdirectory(../tools tools)", True),
    # reaching down, staying home, or only mentioning a floor above
    ("lib/ondrix/tools/src/format.cpp", '#include "ondrix/blocks/blocks.h"', False),
    ("lib/ondrix/tools/src/format.cpp", '#include "tools_internal.h"', False),
    ("lib/ondrix/blocks/src/texts.cpp", '#include "text_cipher.h"', False),
    ("lib/ondrix/prompts/src/dispatch.cpp", '#include "ondrix/tools/tools.h"', False),
    ("lib/ondrix/tools/src/format.cpp", "// the prompt library (ondrix/prompts/keys.h) places it", False),
    ("lib/ondrix/tools/CMakeLists.txt", "# the prompts (lib/ondrix/prompts) place these sections",
     False),
    ("lib/ondrix/tools/CMakeLists.txt", "veltrane_library(ondrix_tools LINK ondrix_blocks)", False),
]


def _run(root):
    return subprocess.run(["bash", str(CHECK), str(root)], capture_output=True, text=True)


@pytest.mark.parametrize("path,line,named", CASES)
def test_the_check_names_only_a_floor_that_reaches_up(tmp_path, path, line, named):
    for f in FILES:
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / f).write_text("#pragma once\n")
    site = tmp_path / path
    site.parent.mkdir(parents=True, exist_ok=True)
    site.write_text(f"// first line\n{line}\n")
    result = _run(tmp_path)
    assert (result.returncode != 0) == named, result.stdout
    assert (f"{path}:2:" in result.stdout) == named, result.stdout


def test_this_checkout_keeps_its_floors():
    result = _run(CHECK.parents[2])
    assert result.returncode == 0, result.stdout
