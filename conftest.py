"""Shared pytest fixtures: where the build put the deliverables."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VELTRANE_BUILD_DIR", ROOT / "build"))
