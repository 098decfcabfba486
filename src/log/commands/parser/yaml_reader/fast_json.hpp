// results.json read straight from its bytes.
//
// The usual load builds the whole document as Python objects with json.load,
// the walk copies what it needs into the records, and the document is freed
// again. Here the file's bytes are read by simdjson, and the records are
// built from its parsed trees directly: off the loop thread, one light pass
// finds where each task lies and the document less its tasks is parsed;
// then, while the walk builds the records of one task (or of a few small
// neighbours), the next are parsed in a thread of its own.
//
// What is held meanwhile: a tree keeps copies of what it needs of the bytes
// it was parsed from, so the file's bytes outside the tasks go once the
// document less its tasks is copied out, that copy once it is parsed, and
// each task's bytes once its batch is parsed. The tree of the document less
// its tasks stays until the records are complete; the tasks' trees are those
// of two batches at a time, and a task is parsed whole, so the tree of one
// task that makes up most of the document is about as large as that
// document. Where those trees would weigh more than the usual read's lists
// and mappings that no record keeps (long runs of small numbers, many small
// mappings kept whole), the document goes the usual way, told from its text
// before anything is built.
//
// Only where the outcome is certain to be the same: json.load, the text
// encoding and the reader's loading steps are the interpreter's and the
// module's own (a patched json still takes effect), and the document lies in
// the part of JSON that both parsers read alike (no NaN or Infinity, no
// integer beyond 64 bits, no lone surrogate escape, no byte order mark, no
// repeated key among those the walk reads, nesting well inside the
// recursion limit). Every other document, and every document the walk would
// fail on, goes the usual way, so its records and its error stay exactly
// what they are there; the reader is left untouched until the records are
// complete. Anything raised while the records are built is not the
// document's (a signal's handler, which runs there, an exit, a failed
// allocation, the caller's own code reached through the reader or a module
// name): it passes out of parse() as raised, the document is not loaded
// again, and the reader keeps what the usual steps would have written before
// it.
#pragma once

#include "core/py.hpp"

#include <memory>

namespace vyrex::yaml_reader {

class FastJson {
public:
    // Remembers the json functions and the reader's methods as the module was
    // built; called once the class exists. The module's `_fast_json_reads`
    // counts the documents read this way (tests look at it); a build without
    // simdjson has no such attribute.
    static void remember_as_built(nb::handle module, nb::handle reader_class);

    // On the loop thread: a fast read of `path` for `reader`, or null when the
    // interpreter would read the document in some other way. An interrupt, an
    // exit or a failed allocation met while asking passes out.
    static std::shared_ptr<FastJson> for_reader(nb::handle reader, nb::handle path);

    // In the load's worker thread: reads the file, finds its tasks and parses
    // the rest (without the interpreter lock). False when the document is not
    // one to read here.
    bool parse();

    // On the loop thread, after parse() succeeded: parses the tasks and fills
    // the reader's `results` (meta, summary, scripts) and advances
    // `_sequence_number`. False when the document must go the usual way; the
    // reader is then unchanged. Whatever is raised meanwhile passes out, with
    // the keys of the steps before it written.
    bool build(nb::handle reader);

    FastJson();
    ~FastJson();
    FastJson(const FastJson&) = delete;
    FastJson& operator=(const FastJson&) = delete;

private:
    bool parse_file();
    static std::shared_ptr<FastJson> for_reader_checked(nb::handle reader, nb::handle path);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyrex::yaml_reader
