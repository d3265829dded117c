"""What an installed distribution tells its user about itself."""

import importlib.metadata

from packaging.requirements import Requirement

import velmora


def test_version_is_the_distribution_version():
    assert velmora.__version__ == importlib.metadata.version("velmora")
    assert all(part.isdigit() for part in velmora.__version__.split("."))


def test_requires_the_numpy_tested():
    """The oldest NumPy accepted is the one CI tests: the first for Python 3.13."""
    requirements = [Requirement(r) for r in importlib.metadata.requires("velmora")]
    (numpy,) = [r for r in requirements if r.name == "numpy"]
    assert not numpy.specifier.contains("2.0.2")
    assert numpy.specifier.contains("2.1.0")
