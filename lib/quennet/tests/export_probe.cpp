// Logs one record through the C interface it exports, found again in its own process.
#include <dlfcn.h>

#include "quennet/quennet.h"

int main() {
  using Register = LoggerHandle* (*)(const char*);
  using Info = void (*)(const LoggerHandle*, const char*, uint32_t, const char*);
  auto reg = reinterpret_cast<Register>(dlsym(RTLD_DEFAULT, "quennet_register"));
  auto info = reinterpret_cast<Info>(dlsym(RTLD_DEFAULT, "quennet_info"));
  if (reg == nullptr || info == nullptr) return 2;
  LoggerHandle* h = reg("PRB");
  info(h, "export_probe.cpp", 1, "found in the running program");
  quennet_free(h);
  return 0;
}
