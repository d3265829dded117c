"""Layers, activations and losses shared by the recurrent cells."""
