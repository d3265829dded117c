import os

# One BLAS thread, set before NumPy is loaded: the products here are small,
# and a threaded BLAS that waits for a busy second core made an update of
# hidden size 128 three times slower.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

from demo.cli import main  # noqa: E402  (after the thread settings, which NumPy reads on load)

main()
