"""Results readers of the log viewer.

``FILE2PARSER`` maps a results file name to the reader class that reads it, in
order of preference; only the readers that are built into this installation
are listed.
"""
import importlib
import logging

from .base_parser import BaseResultsParser

logger = logging.getLogger(__name__)

# (results file name, reader module, reader class), in order of preference.
_READERS = [
    ("results.json", "yaml_reader", "YamlResultParser"),
    ("results.yaml", "yaml_reader", "YamlResultParser"),
    ("ResultsDetails.xml", "xml_reader", "VeltaXMLResultParser"),
    ("xunit.xml", "xunit_reader", "XunitReader"),
    ("output.xml", "robot_reader", "RobotReader"),
    ("CleanResultsDetails.yaml", "purgana_reader", "PurganaReader"),
    # Every job archive holds the log of its first task: any archive without a
    # results file still opens, with an empty result.
    ("TaskLog.Task-1", "raw_reader", "RawReader"),
]


def _registry():
    registry = {}
    failed = set()
    for file_name, module_name, class_name in _READERS:
        if module_name in failed:
            continue
        try:
            module = importlib.import_module(f"{__name__}.{module_name}")
        except ImportError as error:
            # Left out, an archive of this kind would be read by the next
            # reader in line (a pytest archive as a raw one): say so.
            failed.add(module_name)
            logger.warning("Results reader %s is not available: %s", module_name, error, exc_info=True)
            continue
        registry[file_name] = getattr(module, class_name)
    return registry


FILE2PARSER = _registry()
