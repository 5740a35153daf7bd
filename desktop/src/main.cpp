#include "app_state.h"

int main(int argc, char** argv) { veltrane::desktop::run(argc, argv); }
