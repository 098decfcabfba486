"""results.json through the native reader.

The fuzzed bytes are the results file of a job archive, parsed with
Archive.parse_archive; a parsed archive is then read as a viewer reads it.
Every input is also read both ways (straight from its bytes and through
json.load): the records, or the error, must be the same.
"""
from common import main, nested, reader_harness, same_both_ways

if __name__ == "__main__":
    harness = reader_harness("results.json")

    def test_one_input(data):
        harness(data)
        same_both_ways(nested(data))

    main(test_one_input)
