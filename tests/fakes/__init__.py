"""Fake platform services for the tests: an aiohttp server run in a process of
its own, controlled over HTTP (see server.py and client.py)."""
