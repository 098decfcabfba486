"""Results readers of the log viewer.

``FILE2PARSER`` maps a results file name to the reader class that reads it, in
order of preference; only the readers that are built into this installation
are listed.
"""
import importlib

from .base_parser import BaseResultsParser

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
    for file_name, module_name, class_name in _READERS:
        try:
            module = importlib.import_module(f"{__name__}.{module_name}")
        except ImportError:
            continue
        registry[file_name] = getattr(module, class_name)
    return registry


FILE2PARSER = _registry()
