"""Recurrent-network building blocks on NumPy arrays."""
