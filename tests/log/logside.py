"""Helpers of the logging-side tests."""
import datetime
import logging

FIXED_TIME = datetime.datetime(2024, 5, 1, 12, 34, 56)


def make_record(msg="hello", name="vyrex.quorra", level=logging.INFO, args=(), exc_info=None, sinfo=None,
                **attrs):
    record = logging.getLogRecordFactory()(name, level, __file__, 10, msg, args, exc_info, "f", sinfo)
    record.__dict__.update(attrs)
    return record
