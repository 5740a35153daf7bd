/* Preloaded into the program by its tests: its constructor sends the program the signal whose
 * number $EARLY_SIGNAL_PROBE holds, as a signal sent soon after exec meets a program whose
 * libraries are still being set up, before main. Only the program itself is signalled, never
 * the web engine's helper processes or the service's children, which inherit the preload. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void signal_before_main(void) {
  const char* number = getenv("EARLY_SIGNAL_PROBE");
  if (!number || !*number || strcmp(program_invocation_short_name, "veltrane") != 0) return;
  raise(atoi(number));
}
