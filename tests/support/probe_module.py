"""The test-only module `_chromatrail_probe`: its name, and why a test that needs it is skipped
without it (the line that the summary of the run shows)."""

NAME = "_chromatrail_probe"
MISSING = (
    f"needs the test-only module {NAME}, which only the test build makes "
    "(make install, or pip install -Ccmake.define.CHROMATRAIL_TEST_PROBES=ON)"
)
