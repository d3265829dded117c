import os
import sys

# One BLAS thread, set before NumPy is loaded: the products here are small,
# and a threaded BLAS that waits for a busy second core made an update of
# hidden size 128 three and a half times slower.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

try:
    # Ctrl-C while the modules load, or while sampling from a saved model,
    # where nothing is kept to save: the training run handles its own.
    from demo.cli import main

    main()
except KeyboardInterrupt:
    print("\nSIGINT: stopped; nothing was saved", file=sys.stderr)
    sys.exit(130)
