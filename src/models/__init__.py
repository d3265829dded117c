"""Models built from velmora cells."""
