import pytest


@pytest.fixture(scope="session")
def sdk():
    import corvinthal._cloud_sdk as m

    return m
