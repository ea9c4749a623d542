"""Python SDK of the corvinthal cloud platform.

The native core lives in :mod:`corvinthal._cloud_sdk`.
"""

from . import _cloud_sdk  # noqa: F401

__version__ = "0.5.135"
