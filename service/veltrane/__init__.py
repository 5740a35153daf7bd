"""The application service (stand-in): HTTP and WebSocket on the service port."""

__version__ = "@VERSION@"
