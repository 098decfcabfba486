"""Settings of the log viewer. Paths can be moved with environment variables."""
import os
import sys
from pathlib import Path

CACHED_RESULT_FILE = os.environ.get("VYREX_CACHED_RESULT_FILE", "results.parsed.json")
VYREX_HEALTH_FILE = os.environ.get("VYREX_HEALTH_FILE", "health.json")
VENV_PATH = Path(os.environ.get("VYREX_VENV_PATH", sys.prefix))
USER_ARCHIVES_DIRECTORY = Path(
    os.environ.get("VYREX_USER_ARCHIVES_DIRECTORY", str(Path.home() / ".vyrex" / "archives")))

# The viewer's messages go to the console once, through the root handler.
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(message)s"},
    },
    "handlers": {
        "console": {
            "class": "logging.StreamHandler",
            "formatter": "plain",
            "level": "INFO",
        },
    },
    "root": {
        "handlers": ["console"],
        "level": "WARNING",
    },
    "loggers": {
        "vyrex.log.commands": {
            "level": "INFO",
            "propagate": True,
        },
    },
}
