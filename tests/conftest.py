import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


@pytest.fixture(autouse=True)
def budgets_below_the_floor(monkeypatch):
    """Runs take small budgets as they are, so that tests of a few hundred cells read them in many panels
    and blocks: outside the tests a budget below vesk._budget.FLOOR is taken as the floor."""
    import vesk._budget

    monkeypatch.setattr(vesk._budget, "FLOOR", 0)
