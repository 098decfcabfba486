"""General helpers of the framework."""
import datetime


def get_time(seconds):
    """Local time of a POSIX time stamp, as a datetime."""
    return datetime.datetime.fromtimestamp(seconds)
