// The page's set-up commands, as the desktop's command dispatch calls them. Failures are the
// texts the page receives (as a JSON string).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/host.h"

namespace veltrane::runtime {

// check_python_setup: the status as the JSON object of seven keys.
std::expected<nlohmann::ordered_json, std::string> check_python_setup(AppHandle& app);

// setup_python_environment: runs the set-up sequence with progress to `tracker`, then starts
// the service thread (detached). Success answers null.
std::expected<void, std::string> setup_python_environment(AppPtr app, BootProgressTracker* tracker);

// get_service_status: {"setup", "running", "listening", "port_in_use", "error"}.
// `setup`: "working" while a set-up run (the boot's or a command's) is under way, else how the
// latest one ended ("done": it started or found the service thread; "failed"), "none" before
// any; `running`: a service thread was started and its service has not ended; `listening`: and
// the listener a request to localhost on the port goes to is this process's own (a health
// answer is then the service's); `port_in_use`: the service ended while another program listened
// on its port, or such a request goes to another program's listener while the service listens
// elsewhere; `error`: the failed run's text, or why the service cannot answer, naming the port,
// else null.
nlohmann::ordered_json service_status();

// start_python_server: starts the service thread (detached). Success answers null, also when
// this run's service thread runs already (nothing is started then).
std::expected<void, std::string> start_python_server_command(AppPtr app);

}  // namespace veltrane::runtime
