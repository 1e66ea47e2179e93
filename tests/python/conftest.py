import pytest

import rozodudo._rozodudo as rz


@pytest.fixture(scope="session")
def ext():
    return rz


@pytest.fixture(scope="session")
def people():
    """Nodes 1 to 4 with a name each, an age and a dept but for node 4; records never change, so one serves all."""
    return rz.quorvel.PyQuorvel().add_nodes(
        [
            (1, {"name": "ann", "age": 35, "dept": "eng"}),
            (2, {"name": "bob", "age": 20, "dept": "eng"}),
            (3, {"name": "cid", "age": 50, "dept": "ops"}),
            (4, {"name": "dee"}),
        ]
    )
