"""Job runner stand-in: the process-wide ``runtime`` and its reporter client.

The log handlers only tell the reporter where a merged child task log starts
in its parent's log; this stand-in keeps those notices in memory.
"""


class ReporterClient:
    """Client of the job's reporter."""

    def __init__(self):
        self.logfile_updates = []

    def update_logfile_data(self, logfile, parent_logfile, parent_logfile_size):
        self.logfile_updates.append(
            {"logfile": logfile, "parent_logfile": parent_logfile, "parent_logfile_size": parent_logfile_size})


class Reporter:
    def __init__(self):
        self.client = ReporterClient()


class Runtime:
    """State of the running job."""

    def __init__(self):
        self.reporter = Reporter()


runtime = Runtime()
