/* The logging library's C interface. Every deliverable that carries the library exports exactly
 * these thirteen functions. Strings in are NUL-terminated UTF-8 (invalid input is replaced by
 * fixed texts); strings out are owned by the caller and released with quennet_free_string;
 * handles are released with quennet_free. No function reports an error or unwinds. */
#ifndef QUENNET_QUENNET_H
#define QUENNET_QUENNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUENNET_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define QUENNET_NOEXCEPT noexcept
#else
#define QUENNET_NOEXCEPT
#endif

typedef struct LoggerHandle LoggerHandle;

QUENNET_API LoggerHandle* quennet_register(const char* subsystem) QUENNET_NOEXCEPT;
QUENNET_API void quennet_free(LoggerHandle* handle) QUENNET_NOEXCEPT;

QUENNET_API void quennet_error(const LoggerHandle* handle, const char* file, uint32_t line,
                               const char* message) QUENNET_NOEXCEPT;
QUENNET_API void quennet_warn(const LoggerHandle* handle, const char* file, uint32_t line,
                              const char* message) QUENNET_NOEXCEPT;
QUENNET_API void quennet_info(const LoggerHandle* handle, const char* file, uint32_t line,
                              const char* message) QUENNET_NOEXCEPT;
QUENNET_API void quennet_debug(const LoggerHandle* handle, const char* file, uint32_t line,
                               const char* message) QUENNET_NOEXCEPT;
QUENNET_API void quennet_trace(const LoggerHandle* handle, const char* file, uint32_t line,
                               const char* message) QUENNET_NOEXCEPT;
/* level: 0 error .. 4 trace, anything else is info; extra_json: a JSON object or NULL. */
QUENNET_API void quennet_log_with_extra(const LoggerHandle* handle, uint8_t level, const char* file,
                                        uint32_t line, const char* message,
                                        const char* extra_json) QUENNET_NOEXCEPT;
/* Merges a JSON object into the client fields of ingestion rows; null values remove keys. */
QUENNET_API void quennet_set_client_fields(const char* json) QUENNET_NOEXCEPT;

QUENNET_API char* quennet_get_log_file_path(void) QUENNET_NOEXCEPT;
/* Compact JSON arrays of path strings. */
QUENNET_API char* quennet_get_archived_log_files(void) QUENNET_NOEXCEPT;
QUENNET_API char* quennet_clear_all_logs(void) QUENNET_NOEXCEPT;
QUENNET_API void quennet_free_string(char* text) QUENNET_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
