"""What an installed distribution tells its user about itself."""

import importlib.metadata

from packaging.requirements import Requirement

import velmora


def test_version_is_the_distribution_version():
    assert velmora.__version__ == importlib.metadata.version("velmora")
    assert all(part.isdigit() for part in velmora.__version__.split("."))


def test_requires_numpy_2():
    requirements = [Requirement(r) for r in importlib.metadata.requires("velmora")]
    (numpy,) = [r for r in requirements if r.name == "numpy"]
    assert not numpy.specifier.contains("1.26.4")
    assert numpy.specifier.contains("2.0.0")
