"""The base class of every results reader."""
try:
    from ._base_reader_core import BaseResultsParser
except ImportError:  # the section model is not built into this installation
    BaseResultsParser = None
