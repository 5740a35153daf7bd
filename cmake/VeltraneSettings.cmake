# Every built-in URL, host, key and digest is a cache variable compiled into one generated header.
# Secrets default to empty, which switches their feature off cleanly.
set(VELTRANE_BUILD_TYPE "dev" CACHE STRING "prod-release, prod-debug, prod-local; anything else is non-production")
set(VELTRANE_PRODUCT_API_BASE "" CACHE STRING "product cloud API base URL")
set(VELTRANE_INGEST_URL "" CACHE STRING "ingestion endpoint base URL")
set(VELTRANE_ANALYTICS_HOST "" CACHE STRING "analytics host")
set(VELTRANE_ANALYTICS_KEY "" CACHE STRING "analytics project key")
set(VELTRANE_PAYMENTS_KEY "" CACHE STRING "payments publishable key for the page")
set(VELTRANE_BEARER_KEY "" CACHE STRING "product-API key for the ingestion token")
set(VELTRANE_PACKAGE_INDEX_KEY "" CACHE STRING "package-index key exported as PYX_API_KEY")
set(VELTRANE_UV_DOWNLOAD_BASE "https://github.com/astral-sh/uv/releases/download" CACHE STRING "origin of the uv release download")
# The published SHA-256 of uv 0.9.2's uv-x86_64-unknown-linux-gnu.tar.gz; packaging may pin another.
set(_uv_sha256_pinned "b775bb84c72210c6c0b9670cfaad0ac2e3953f12a2947d52b57603b4fbae3798")
set(VELTRANE_UV_SHA256 "${_uv_sha256_pinned}" CACHE STRING "expected SHA-256 of the uv archive")
# Build folders configured while the default was empty keep that empty value in their cache, and
# with it no first start could ever finish; an empty digest means the pinned one.
if(VELTRANE_UV_SHA256 STREQUAL "")
  set(VELTRANE_UV_SHA256 "${_uv_sha256_pinned}" CACHE STRING "expected SHA-256 of the uv archive" FORCE)
endif()
set(VELTRANE_INDEX_PRIMARY_URL "" CACHE STRING "primary package index")
set(VELTRANE_INDEX_FALLBACK_URL "https://pypi.org/simple/" CACHE STRING "fallback package index")
set(VELTRANE_ANTHROPIC_API_BASE "https://api.anthropic.com" CACHE STRING "")
set(VELTRANE_OPENAI_API_BASE "https://api.openai.com" CACHE STRING "")
set(VELTRANE_XAI_API_BASE "https://api.x.ai" CACHE STRING "")
set(VELTRANE_GOOGLE_API_BASE "https://generativelanguage.googleapis.com" CACHE STRING "")
set(VELTRANE_BEDROCK_ENDPOINT "" CACHE STRING "Bedrock control endpoint (empty: derived from the region)")
set(VELTRANE_BEDROCK_RUNTIME_ENDPOINT "" CACHE STRING "Bedrock runtime endpoint (empty: derived from the region)")
set(VELTRANE_UPDATER_PUBKEY "" CACHE STRING "minisign public key of release packages")
# Hosts the page may open with the system's browser (the data warehouse's documentation, web
# console and account domain).
set(VELTRANE_SNOWFLAKE_DOCS_HOST "docs.snowflake.com" CACHE STRING "")
set(VELTRANE_SNOWFLAKE_CONSOLE_HOST "app.snowflake.com" CACHE STRING "")
set(VELTRANE_SNOWFLAKE_ACCOUNT_DOMAIN "snowflakecomputing.com" CACHE STRING "")

set(VELTRANE_SETTING_NAMES
  BUILD_TYPE PRODUCT_API_BASE INGEST_URL ANALYTICS_HOST ANALYTICS_KEY PAYMENTS_KEY BEARER_KEY
  PACKAGE_INDEX_KEY UV_DOWNLOAD_BASE UV_SHA256 INDEX_PRIMARY_URL INDEX_FALLBACK_URL
  ANTHROPIC_API_BASE OPENAI_API_BASE XAI_API_BASE GOOGLE_API_BASE BEDROCK_ENDPOINT
  BEDROCK_RUNTIME_ENDPOINT UPDATER_PUBKEY SNOWFLAKE_DOCS_HOST SNOWFLAKE_CONSOLE_HOST
  SNOWFLAKE_ACCOUNT_DOMAIN)

set(VELTRANE_APP_VERSION ${PROJECT_VERSION})

# The build record's revision and stamp time, taken once here and compiled into one small source
# file of the settings library (written only when its text changes), so both the program and the
# service see the same stamp and a build of an unchanged tree compiles nothing again. The stamp is
# SOURCE_DATE_EPOCH when the packager sets it, else the commit time of the revision built (the same
# sources give the same record), else, outside a git checkout, the time of the first configure.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VELTRANE_GIT_SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VELTRANE_GIT_SHA)
  set(VELTRANE_GIT_SHA "unknown")
endif()
# A commit or checkout writes the reflog of HEAD: a build after it configures again, so the record
# names the revision built also when only `cmake --build` runs.
execute_process(COMMAND git rev-parse --path-format=absolute --git-path logs/HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _head_log
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_head_log AND EXISTS "${_head_log}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_head_log}")
endif()
set(VELTRANE_STAMP_EPOCH "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(VELTRANE_STAMP_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT VELTRANE_GIT_SHA STREQUAL "unknown")
  execute_process(COMMAND git log -1 --format=%ct HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE VELTRANE_STAMP_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT VELTRANE_STAMP_EPOCH MATCHES "^[0-9]+$")
  if(NOT VELTRANE_FIRST_CONFIGURE_EPOCH)
    string(TIMESTAMP _now "%s" UTC)
    set(VELTRANE_FIRST_CONFIGURE_EPOCH "${_now}" CACHE INTERNAL "stamp of a build outside git")
  endif()
  set(VELTRANE_STAMP_EPOCH "${VELTRANE_FIRST_CONFIGURE_EPOCH}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_record.cpp.in
  ${CMAKE_BINARY_DIR}/generated/veltrane/build_record.cpp @ONLY)

set(_entries "")
foreach(n IN LISTS VELTRANE_SETTING_NAMES)
  string(REPLACE "\\" "\\\\" _v "${VELTRANE_${n}}")
  string(REPLACE "\"" "\\\"" _v "${_v}")
  string(APPEND _entries "  X(${n}, \"${_v}\") \\\n")
endforeach()
set(VELTRANE_SETTINGS_XMACRO "${_entries}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings_generated.h.in
  ${CMAKE_BINARY_DIR}/generated/veltrane/settings_generated.h @ONLY)
