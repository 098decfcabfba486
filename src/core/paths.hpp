// The one rule for paths that come from outside (archive contents, results
// documents, browsers): a path is used only when it resolves inside the
// directory it belongs to.
//
// `resolves_inside` is the check every reader and handler makes before it
// opens or lists a path: both paths are resolved as os.path.realpath does
// (symbolic links followed, "." and ".." folded), and the path must be the
// directory itself or lie below it. A link inside the directory that points
// out of it is outside.
//
// The directory handlers make it themselves, so their callers need not:
// FileHandler.listdir and read_file (names joined with `dir`), read_bytes and
// read_lines (a full path, opened as given, that is, not joined with `dir`, yet
// still inside it), RunInfoFileHandler.get_tail_start and tailing_file (names
// joined with `dir`; an absolute name must lie inside it too). Archive's reads
// are these after unpacking. A caller checks on its own only where it must
// refuse before doing something else first (the live view refuses a tail before
// it registers the tail).
//
// `join_inside` builds `dir / name` as text without touching the file system,
// for names read in bulk (one per section of a results document): nothing
// when the name is absolute or climbs out of `dir` with "..". It is a cheap
// first filter; the path is still checked with `resolves_inside` before it is
// opened.
#pragma once

#include "core/py.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace core {

enum class DirItself { inside, outside };

// realpath(path) is realpath(dir) or below it. With DirItself::outside the
// directory itself does not count (a directory is not a log file).
bool resolves_inside(nb::handle path, nb::handle dir, DirItself itself = DirItself::inside);

// `dir/name` with repeated and "." components dropped and no trailing
// separator, or nothing when `name` is absolute or climbs out with "..".
std::optional<std::string> join_inside(std::string_view dir, std::string_view name);

}  // namespace core
