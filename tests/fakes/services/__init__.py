"""Service modules of the fake platform.

Each module listed in SERVICES defines ``register(app, state)`` and adds the
routes of one fake service; scripted answers (``/__fake__/script``) still win
over them for any path they match.
"""

SERVICES = ["platform_api", "sandbox_api", "sandbox_proxy", "tcp_tunnel", "document_ai", "image_service", "artifact_storage", "function_agent"]
