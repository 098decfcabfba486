"""results.json through the native reader.

The fuzzed bytes are the results file of a job archive, parsed with
Archive.parse_archive; a parsed archive is then read as a viewer reads it.
"""
from common import main, reader_harness

if __name__ == "__main__":
    main(reader_harness("results.json"))
