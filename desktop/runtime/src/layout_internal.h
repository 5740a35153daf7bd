// Where the private Python environment and the bundled runtime live. Every folder name the
// runtime uses is here, and the interpreter version is derived from the one we link against.
#pragma once

#include <patchlevel.h>  // PY_MAJOR_VERSION, PY_MINOR_VERSION (no Python.h needed)

#include <filesystem>
#include <string>

namespace veltrane::runtime {

#define VELTRANE_RT_STR2(x) #x
#define VELTRANE_RT_STR(x) VELTRANE_RT_STR2(x)
// The runtime version the private environment must run, "major.minor".
inline constexpr const char* PYTHON_RUNTIME_VERSION =
    VELTRANE_RT_STR(PY_MAJOR_VERSION) "." VELTRANE_RT_STR(PY_MINOR_VERSION);
// The lib/ folder name of that version ("python3.11").
inline constexpr const char* PYTHON_LIB_DIR_NAME =
    "python" VELTRANE_RT_STR(PY_MAJOR_VERSION) "." VELTRANE_RT_STR(PY_MINOR_VERSION);
#undef VELTRANE_RT_STR
#undef VELTRANE_RT_STR2

// Resource directory (read only, part of the installed program):
//   <resources>/build/python/python/bin/python3        the bundled interpreter
//   <resources>/build/python/python/lib/python3.x/     its standard library
//   <resources>/dist/veltrane-<version>-py3-none-any.whl   the service wheel
inline constexpr const char* RESOURCE_RUNTIME_DIR = "build/python/python";
inline constexpr const char* RESOURCE_DIST_DIR = "dist";

// Below the application data directory D:
//   D/runtime/python/python        the copied runtime (PYTHONHOME)
//   D/runtime/downloads/uv.tar.gz  the uv archive while it is checked and unpacked
//   D/runtime/uv/<folder>/uv       the uv program
//   D/runtime/venv                 the virtual environment, with .wheel-mark
struct DataLayout {
  std::filesystem::path root;  // D

  std::filesystem::path runtime() const { return root / "runtime"; }
  std::filesystem::path python_parent() const { return runtime() / "python"; }
  std::filesystem::path python_home() const { return python_parent() / "python"; }
  std::filesystem::path python_bin() const { return python_home() / "bin" / "python3"; }
  std::filesystem::path downloads() const { return runtime() / "downloads"; }
  std::filesystem::path uv_archive() const { return downloads() / "uv.tar.gz"; }
  std::filesystem::path uv_dir() const { return runtime() / "uv"; }
  std::filesystem::path venv() const { return runtime() / "venv"; }
  std::filesystem::path venv_python() const { return venv() / "bin" / "python"; }
  std::filesystem::path wheel_mark() const { return venv() / ".wheel-mark"; }
};

// The folder the uv release archive unpacks into; preferred when runtime/uv holds several.
inline constexpr const char* UV_ARCHIVE_FOLDER = "uv-x86_64-unknown-linux-gnu";
inline constexpr const char* UV_VERSION = "0.9.2";
inline constexpr const char* UV_ARCHIVE_NAME = "uv-x86_64-unknown-linux-gnu.tar.gz";

}  // namespace veltrane::runtime
