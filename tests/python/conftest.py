import pytest

import rozodudo._rozodudo as rz


@pytest.fixture(scope="session")
def ext():
    return rz
