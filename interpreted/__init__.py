"""Interpreted renderings of the compiled modules, line for line; used by tests and benchmarks as the reference and baseline."""
