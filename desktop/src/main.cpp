#include <openssl/crypto.h>

#include "app_state.h"

int main(int argc, char** argv) {
  veltrane::desktop::record_early_signals();
  // libcrypto's own exit handler would tear it down under the boot's hashing if anything ends
  // the process with exit(); the program ends with quick_exit, and this keeps it so everywhere.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  veltrane::desktop::raise_open_files_limit();
  veltrane::desktop::run(argc, argv);
}
