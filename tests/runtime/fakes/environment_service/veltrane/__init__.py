"""A service that writes where it finds VELTRANE_BOOT_TIMER_MS (its os.environ, the C library's
getenv in its process, a child process it starts) to the file VELTRANE_TEST_ENV_REPORT names,
then answers /health until the shutdown trigger."""
