"""General helpers of the framework."""
import datetime


def get_time(seconds):
    """Local time of a POSIX time stamp, as a datetime."""
    return datetime.datetime.fromtimestamp(seconds)


# The function as defined here, whatever `get_time` is replaced with later:
# native code that computes this function's result itself recognises it by
# this name, never by what happens to be installed when it first looks.
_own_get_time = get_time
