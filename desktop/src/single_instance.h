// One running instance per user and data folder: a later launch hands its links to it.
#pragma once

namespace veltrane::desktop {

struct AppState;

// Becomes the one instance, or hands this launch's arguments to the running one and ends the
// process with status 0. Called first in run(); a failure leaves this process running alone.
void claim_single_instance(AppState& state, int argc, char** argv);
// The application is up: launches that handed over before now are delivered, later ones at once.
void single_instance_ready(AppState& state);

}  // namespace veltrane::desktop
