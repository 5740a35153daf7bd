#include <openssl/crypto.h>

#include "app_state.h"

namespace {

// The loader calls the program's preinit functions before the constructor of any library it
// loaded (the web engine's among them, which starts a thread and so opens the window in which a
// signal would end the program with its default action), and again after every re-exec. The
// recording handlers go in here: only the loader's own mapping of the libraries comes before.
void record_signals_before_the_libraries(int, char**, char**) {
  veltrane::desktop::record_early_signals();
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*preinit_entry)(int, char**, char**) = record_signals_before_the_libraries;

}  // namespace

int main(int argc, char** argv) {
  // libcrypto's own exit handler would tear it down under the boot's hashing if anything ends
  // the process with exit(); the program ends with quick_exit, and this keeps it so everywhere.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  veltrane::desktop::raise_open_files_limit();
  veltrane::desktop::run(argc, argv);
}
