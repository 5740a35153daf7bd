// The process-wide ingestion token: the bearer credential of every request to the ingestion
// endpoint. Set once per process and never changed or cleared afterwards.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mirefold/issue.h"

namespace veltrane::mirefold::auth_token {

inline constexpr std::string_view TOKEN_ALREADY_SET = "mirefold token already set";

// Trims surrounding white space; refuses an empty result (TokenMissing); stores it when no token
// is set; accepts an equal token again and refuses a different one (TokenConflict).
std::expected<void, MirefoldIssue> set_auth_token_inner(std::string token);
// The same operation under the names the library also offers; neither touches the environment.
std::expected<void, MirefoldIssue> set_auth_token(std::string token);
std::expected<void, MirefoldIssue> set_auth_token_keep_env(std::string token);

// The stored token (valid for the life of the process), or TokenMissing. Takes no lock.
std::expected<std::string_view, MirefoldIssue> token_value();

}  // namespace veltrane::mirefold::auth_token
