"""The base class of every results reader."""
import logging

try:
    from ._base_reader_core import BaseResultsParser
except ImportError as error:
    # Without the section model no reader loads: say why, once, here.
    logging.getLogger(__name__).warning(
        "The results section model is not available: %s", error, exc_info=True)
    BaseResultsParser = None
