"""The committed OPC UA structures and status table are what the generator makes today."""

import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("GANTREL_SOURCE_DIR",
                        os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
GEN = os.path.join(SOURCE, "lib", "opcua", "gen", "generate.py")
COMMITTED = os.path.join(SOURCE, "lib", "opcua", "generated")
OUTPUTS = ["types.h", "types.cpp", "status_codes.h", "status_codes.cpp"]


class GeneratedCodeTest(unittest.TestCase):
    def test_committed_output_matches_the_generator(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, GEN, "--out", out], check=True, timeout=120)
            for name in OUTPUTS:
                with self.subTest(name=name):
                    self.assertTrue(
                        filecmp.cmp(os.path.join(out, name), os.path.join(COMMITTED, name),
                                    shallow=False),
                        "lib/opcua/generated/%s is stale: run lib/opcua/gen/generate.py" % name)


if __name__ == "__main__":
    unittest.main()
