"""The folder of one run of a process test."""
import contextlib
import os
import shutil
import tempfile


@contextlib.contextmanager
def temp_root(prefix, keep=None):
    """A fresh temporary folder, removed however the run in it ends (its
    processes stopped by then); kept, and named, when the environment
    setting keep is set."""
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        yield root
    finally:
        if keep and os.environ.get(keep):
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)
