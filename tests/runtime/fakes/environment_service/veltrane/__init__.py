"""A service that writes where it finds VELTRANE_BOOT_TIMER_MS (its os.environ, the C library's
getenv in its process, a child process it starts) to the file VELTRANE_TEST_ENV_REPORT names,
when one is named, then answers /health on VELTRANE_TEST_SERVICE_ADDRESS (127.0.0.1 unless set)
until the shutdown trigger."""
