"""Logging for vyrex jobs: log records, handlers, colours, and the log viewer."""
