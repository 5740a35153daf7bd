// The machine identity (a stable identifier and its readable companion) and the process-wide
// application directory cells DATA_DIR and CACHE_DIR.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::desktop {

struct MachineIdRecord {
  std::string machine_id;
  std::string machine_id_readable;
  bool operator==(const MachineIdRecord&) const = default;
};

inline constexpr std::string_view MACHINE_ID_FILE = "machine-id.json";

// The process-wide record, derived on first use (concurrent first users wait for it). Identity
// sources are read below "/", or below VELTRANE_OVERRIDE_MACHINE_ID_ROOT in test builds.
const MachineIdRecord& MACHINE_ID_RECORD();

// The derivation itself: identity files below `root`, the stored file in `data_dir` as the
// fallback, USER/USERNAME and the host name for the readable form.
MachineIdRecord derive_machine_id(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& data_dir);

// The stored machine id of a machine-id.json text, when the text is usable (at least 8 bytes).
std::optional<std::string> stored_machine_id(std::string_view file_bytes);

// The compact JSON text written to machine-id.json.
std::string machine_id_file_text(const MachineIdRecord& record);

// gethostname when readable and valid UTF-8, else "unknown".
std::string host_name_value();

// Writes MACHINE_ID_RECORD to machine-id.json in DATA_DIR; logs its outcome, never fails.
void write_machine_id_file();
void write_machine_id_file_to(const MachineIdRecord& record,
                              const std::optional<std::filesystem::path>& data_dir);

// The directory cells, filled once on first use.
const std::optional<std::filesystem::path>& DATA_DIR();
const std::optional<std::filesystem::path>& CACHE_DIR();
std::optional<std::filesystem::path> cache_base_dir();
// What the cells compute from the environment as it is now (the cells call these once).
std::optional<std::filesystem::path> data_dir_from_env();
std::optional<std::filesystem::path> cache_dir_from_env();

}  // namespace veltrane::desktop
