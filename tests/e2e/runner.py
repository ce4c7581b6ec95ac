"""Runs the end-to-end tests and writes "<passed> <failed>" to the file named by E2E_RESULT."""

import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
if len(sys.argv) > 1:  # optional name filter: runner.py <substring>...
    wanted = sys.argv[1:]

    def flatten(s):
        for t in s:
            yield from (flatten(t) if isinstance(t, unittest.TestSuite) else [t])

    suite = unittest.TestSuite(t for t in flatten(suite) if any(w in t.id() for w in wanted))
result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
passed = result.testsRun - failed - len(result.skipped)
with open(os.environ.get("E2E_RESULT", os.path.join(here, ".result")), "w") as f:
    f.write(f"{passed} {failed}\n")
sys.exit(0 if failed == 0 else 1)
