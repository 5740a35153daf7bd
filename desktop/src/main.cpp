#include "app_state.h"

int main(int argc, char** argv) {
  veltrane::desktop::record_early_signals();
  veltrane::desktop::raise_open_files_limit();
  veltrane::desktop::run(argc, argv);
}
