"""Service modules of the fake platform.

Each module listed in SERVICES defines ``register(app, state)`` and adds the
routes of one fake service; scripted answers (``/__fake__/script``) still win
over them for any path they match.
"""

SERVICES = ["sandbox_api", "sandbox_proxy", "document_ai", "image_service"]
