"""Makes the live view service importable as ``vyrex.log.commands.liveview``."""
from vyrex.log.commands._liveview_core import LiveViewSIO

__all__ = ["LiveViewSIO"]
