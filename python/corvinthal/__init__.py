"""Python SDK of the corvinthal cloud platform.

The native core lives in :mod:`corvinthal._cloud_sdk`.
"""

from . import _cloud_sdk

# One source for the version: the build's, as the native module reports it.
__version__ = _cloud_sdk.__version__
