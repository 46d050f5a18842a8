import pytest

import _brelm_native


@pytest.fixture
def brelm():
    return _brelm_native
