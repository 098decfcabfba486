"""Importing the logs command with logging settings it cannot use fails with
the settings' own error, as a Python module body would, not an ImportError."""
import subprocess
import sys

import pytest

PROBE = """
import sys, types
from pathlib import Path
import vyrex.log.commands
settings = types.ModuleType("vyrex.log.commands.settings")
settings.VENV_PATH = Path("/nonexistent"); settings.USER_ARCHIVES_DIRECTORY = Path("/nonexistent")
settings.CACHED_RESULT_FILE = "c.json"; settings.VYREX_HEALTH_FILE = "h.json"
settings.LOGGING = %s
sys.modules["vyrex.log.commands.settings"] = settings
try:
    from vyrex.log.commands import logs
except BaseException as e:
    print(type(e).__name__, e.args, e.__cause__ is None, "vyrex.log.commands.logs" in sys.modules)
else:
    print("imported")
"""


@pytest.mark.parametrize("logging_settings, expected", [
    ({"version": 1, "loggers": {"vyrex": {}}}, "KeyError ('vyrex.log.commands',) True False"),
    ({"version": 1}, "KeyError ('loggers',) True False"),
    ({"version": 1, "loggers": {"vyrex.log.commands": {}}}, "imported"),
])
def test_settings_without_the_package_logger(logging_settings, expected):
    out = subprocess.run([sys.executable, "-c", PROBE % (logging_settings,)], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == expected
