"""The ``vyrex logs`` command and the log viewer."""
