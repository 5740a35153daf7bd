#include "app_state.h"

int main(int argc, char** argv) {
  veltrane::desktop::record_early_signals();
  veltrane::desktop::run(argc, argv);
}
