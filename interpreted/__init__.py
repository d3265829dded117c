"""Interpreted renderings of the compiled modules, line for line: the reference for the tests, the
baseline for the benchmarks and, with the compiled modules' imports, the source installed beside
each module for its tracebacks."""
