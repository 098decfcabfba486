from vyrex.log.commands._liveview_core import LiveViewSIO  # noqa: F401  (the live view under its package name)
