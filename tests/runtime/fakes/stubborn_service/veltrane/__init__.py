"""A service that answers /health but ignores the shutdown trigger, and one whose entry point
fails, chosen by VELTRANE_TEST_SERVICE_MODE ("ignore-trigger" or "raise")."""
