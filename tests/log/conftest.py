"""Fixtures of the logging side: records made at a fixed host, time, process
and sequence number, and loggers that leave no handler behind."""
import itertools
import logging
import os
import socket
import threading
from collections import defaultdict

import pytest

from vyrex.log import norik

from logside import FIXED_TIME


@pytest.fixture(autouse=True)
def keep_record_factory():
    """Formatters install the record factory; every test starts and ends with norik's."""
    logging.setLogRecordFactory(norik.NorikLogRecord)
    yield
    logging.setLogRecordFactory(norik.NorikLogRecord)


@pytest.fixture
def lab7(monkeypatch):
    """Records made on host lab7, at 2024-05-01 12:34:56, in process 812, numbered from 12,
    with no thread but the main one (whatever threads other tests left behind)."""
    monkeypatch.setattr(socket, "gethostname", lambda: "lab7")
    monkeypatch.setattr(threading, "active_count", lambda: 1)
    monkeypatch.setattr(os, "getpid", lambda: 812)
    monkeypatch.setattr(norik, "get_time", lambda seconds: FIXED_TIME)
    counters = defaultdict(itertools.count)
    counters[812] = itertools.count(12)
    monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", counters)


@pytest.fixture
def fresh_counters(monkeypatch):
    monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", defaultdict(itertools.count))


@pytest.fixture
def make_logger(request):
    """make_logger(name, *handlers): a logger at DEBUG that does not propagate."""
    made = []

    def make(name, *handlers):
        logger = logging.getLogger(name)
        saved = (logger.level, logger.propagate, list(logger.handlers))
        made.append((logger, saved))
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        for handler in handlers:
            logger.addHandler(handler)
        return logger

    yield make
    for logger, (level, propagate, handlers) in reversed(made):
        logger.setLevel(level)
        logger.propagate = propagate
        logger.handlers[:] = handlers
