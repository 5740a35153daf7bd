"""A package only the tests' fake index serves: a service wheel built by a test to require it
shows that the installation goes through the configured index."""

SERVED_BY = "the test index"
