"""Recurrent-network building blocks on NumPy arrays."""

__version__ = "0.1.0"
