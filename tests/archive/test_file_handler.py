import asyncio
import os

import pytest

from vyrex.log.commands.archive import IGNORE_FILES, FileHandler


def listing(run, root, folder=None):
    return run(FileHandler(root).listdir(folder))


def test_operations_are_coroutine_functions():
    for name in ("listdir", "read_file", "read_bytes", "read_lines"):
        assert asyncio.iscoroutinefunction(getattr(FileHandler, name))
    assert FileHandler.__module__ == "vyrex.log.commands.archive"
    assert IGNORE_FILES == ["*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"]


def test_constructor_takes_text_or_path_and_touches_nothing(tmp_path):
    handler = FileHandler(str(tmp_path / "missing"))
    assert handler.dir == tmp_path / "missing"


# --- listdir -------------------------------------------------------------------

def test_entries_sort_by_lower_case_name_and_carry_their_record(run, tmp_path):
    (tmp_path / "b.txt").write_text("bb")
    (tmp_path / "A.txt").write_text("a")
    (tmp_path / "C").write_text("")
    records = listing(run, tmp_path)
    assert [r["file_name"] for r in records] == ["A.txt", "b.txt", "C"]
    assert records[1] == {"file_name": "b.txt", "file_size": 2, "is_dir": False, "id": "0-1",
                          "parent_id": 0, "item_path": "b.txt"}
    assert list(records[0]) == ["file_name", "file_size", "is_dir", "id", "parent_id", "item_path"]


def test_ignored_entries_keep_their_index_and_are_not_descended(run, tmp_path):
    (tmp_path / "__pycache__").mkdir()
    (tmp_path / "__pycache__" / "x.txt").write_text("")
    for name in ("a.py", "b.pyc", "c.txt"):
        (tmp_path / name).write_text("")
    assert [(r["file_name"], r["id"]) for r in listing(run, tmp_path)] == [("a.py", "0-1"), ("c.txt", "0-3")]


def test_ignore_patterns_match_names_at_any_depth_with_case(run, tmp_path):
    (tmp_path / "sub" / "taskresults").mkdir(parents=True)
    (tmp_path / "sub" / "taskresults" / "log").write_text("")
    (tmp_path / "cleanresults").mkdir()
    (tmp_path / "sub" / "taskresults.txt").write_text("")
    (tmp_path / "sub" / "UP.PYC").write_text("")
    (tmp_path / "sub" / "x.pyo").write_text("")
    assert [r["item_path"] for r in listing(run, tmp_path)] == ["sub", "sub/taskresults.txt", "sub/UP.PYC"]


def test_nested_folders_list_in_pre_order_with_parent_ids(run, tmp_path):
    for folder in ("one", "two"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "f.txt").write_text("x")
    (tmp_path / "two" / "empty").mkdir()
    records = listing(run, tmp_path)
    assert [(r["item_path"], r["id"], r["parent_id"], r["is_dir"]) for r in records] == [
        ("one", "0-0", 0, True),
        ("one/f.txt", "1-0", "0-0", False),
        ("two", "0-1", 0, True),
        ("two/empty", "1-0", "0-1", True),
        ("two/f.txt", "1-1", "0-1", False),
    ]
    assert records[0]["file_size"] == os.stat(tmp_path / "one").st_size


def test_listing_a_sub_folder_starts_at_depth_zero(run, tmp_path):
    (tmp_path / "logs" / "deep").mkdir(parents=True)
    (tmp_path / "logs" / "deep" / "t.log").write_text("")
    records = listing(run, tmp_path, "logs")
    assert [(r["item_path"], r["id"], r["parent_id"]) for r in records] == [
        ("logs/deep", "0-0", 0), ("logs/deep/t.log", "1-0", "0-0")]


def test_recursion_goes_through_the_object(run, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "f").write_text("")
    seen = []

    class Recording(FileHandler):
        async def listdir(self, folder=None, _depth=0, _parent_id=0):
            seen.append((folder, _depth, _parent_id))
            return await FileHandler.listdir(self, folder, _depth, _parent_id)

    run(Recording(tmp_path).listdir())
    assert seen == [(None, 0, 0), ("sub", 1, "0-0")]


@pytest.mark.parametrize("folder", ["..", "../elsewhere", "/etc", "sub/../.."])
def test_folder_outside_the_directory_is_refused(run, tmp_path, folder):
    (tmp_path / "root" / "sub").mkdir(parents=True)
    with pytest.raises(ValueError):
        listing(run, tmp_path / "root", folder)


def test_empty_folder_and_missing_folder(run, tmp_path):
    assert listing(run, tmp_path) == []
    with pytest.raises(FileNotFoundError):
        listing(run, tmp_path, "nope")


def test_dangling_link_fails_the_listing(run, tmp_path):
    (tmp_path / "link").symlink_to(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        listing(run, tmp_path)


def test_link_back_to_an_ancestor_is_listed_but_not_followed(run, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "up").symlink_to(tmp_path)
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "f.txt").write_text("")
    (tmp_path / "a" / "to_b").symlink_to(tmp_path / "b")
    paths = [r["item_path"] for r in listing(run, tmp_path)]
    assert paths == ["a", "a/to_b", "a/to_b/f.txt", "a/up", "b", "b/f.txt"]


def test_link_out_of_the_directory_is_listed_but_neither_followed_nor_read(run, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret\n")
    root = tmp_path / "root"
    root.mkdir()
    (root / "out").symlink_to(outside)
    (root / "secret.txt").symlink_to(outside / "secret.txt")
    assert [r["item_path"] for r in listing(run, root)] == ["out", "secret.txt"]
    with pytest.raises(ValueError):
        listing(run, root, "out")
    answer = run(FileHandler(root).read_file("secret.txt"))
    assert answer == {"file_name": "secret.txt", "file_content": "Could not read file."}


# --- read_file -------------------------------------------------------------------

@pytest.mark.parametrize("name, content_type", [
    ("TaskLog.Task-1", "text/plain"),
    ("output.xml", "application/xml"),
    ("notes.txt", "text/plain"),
])
def test_readable_types_are_read_whole(run, tmp_path, name, content_type):
    (tmp_path / name).write_text("line 1\r\nline 2\n")
    for flag in (False, True):
        answer = run(FileHandler(tmp_path).read_file(name, flag))
        assert answer == {"file_name": name, "file_content": "line 1\r\nline 2\n", "content_type": content_type}


@pytest.mark.parametrize("name", ["results.json", "missing.json", "../outside.txt", "/etc/passwd"])
def test_other_types_and_outside_paths_are_not_read(run, tmp_path, name):
    (tmp_path / "results.json").write_text("{}")
    assert run(FileHandler(tmp_path).read_file(name)) == {"file_name": name, "file_content": "Could not read file."}


def test_missing_readable_file_fails(run, tmp_path):
    with pytest.raises(FileNotFoundError):
        run(FileHandler(tmp_path).read_file("gone.log"))


# --- read_bytes ------------------------------------------------------------------

@pytest.fixture
def ascii_log(tmp_path):
    path = tmp_path / "task.log"
    path.write_bytes(bytes(ord("a") + i % 26 for i in range(2000)))
    return str(path)


def read_bytes(run, path, *args, **kwargs):
    return run(FileHandler(os.path.dirname(path)).read_bytes(path, *args, **kwargs))


@pytest.mark.parametrize("args, count, span", [
    ((), 2000, (0, 2000)),                      # whole file
    ((100,), 2000, (100, 2000)),                # from log_start to the end of the file
    ((100, 0), 2000, (100, 2000)),              # log_size 0 is the whole file too
    ((100, 500), 500, (100, 600)),              # the slice
    ((0, 1000, 900, 200), 1000, (900, 1000)),   # limit cut at the end of the slice
    ((10, 1000, 100, 50), 1000, (110, 160)),
    ((0, 1000, 100, 0), 1000, (100, 100)),      # limit 0 with an offset reads nothing
    ((1500, 1000, 0, -1), 1000, (1500, 2000)),  # a negative limit reads to the end of the file
    ((0, 1000, 1000, 10), 1000, (0, 0)),        # offset at the end of the slice
])
def test_byte_pages(run, ascii_log, args, count, span):
    text = open(ascii_log).read()
    assert read_bytes(run, ascii_log, *args) == {"count": count, "file_content": text[span[0]:span[1]]}


def test_offset_past_a_given_size_answers_without_opening(run, tmp_path):
    assert read_bytes(run, str(tmp_path / "missing.log"), 0, 10, 10, 5) == {"count": 10, "file_content": ""}
    with pytest.raises(FileNotFoundError):
        read_bytes(run, str(tmp_path / "missing.log"), 0, 10, 0, 5)
    with pytest.raises(FileNotFoundError):
        read_bytes(run, str(tmp_path / "missing.log"))


def test_negative_position_is_refused(run, ascii_log):
    with pytest.raises(ValueError):
        read_bytes(run, ascii_log, -10, 100)


def test_slice_of_multi_byte_characters_holds_only_its_own_bytes(run, tmp_path):
    path = tmp_path / "utf8.log"
    path.write_text("ééé" + "ñññ", encoding="utf-8")  # 6 + 6 bytes
    assert read_bytes(run, str(path), 0, 6) == {"count": 6, "file_content": "ééé"}
    assert read_bytes(run, str(path), 6, 6) == {"count": 6, "file_content": "ñññ"}


@pytest.mark.parametrize("page", [1, 2, 3, 5, 7, 64])
def test_byte_pages_of_mixed_text_split_no_character(run, tmp_path, page):
    text = "héllo wörld — ünïcode ✓ 𝄞 end\n" * 5
    path = tmp_path / "mixed.log"
    path.write_text(text, encoding="utf-8")
    size = len(text.encode())
    pieces = [read_bytes(run, str(path), 0, size, offset, page)["file_content"]
              for offset in range(0, size, page)]
    assert "".join(pieces) == text


def test_page_at_the_end_of_a_slice_does_not_run_into_the_next(run, tmp_path):
    first, second = "αβγδ\n" * 3, "NEXT SECTION\n"
    path = tmp_path / "two.log"
    path.write_text(first + second, encoding="utf-8")
    size = len(first.encode())
    assert read_bytes(run, str(path), 0, size, 0, 0)["file_content"] == first
    assert read_bytes(run, str(path), 0, size, 18, 100)["file_content"] == first[10:]
    assert read_bytes(run, str(path), 0, size, 19, 100)["file_content"] == first[11:]


def test_undecodable_bytes_fail_with_the_decoding_error(run, tmp_path):
    path = tmp_path / "bad.log"
    path.write_bytes(b"ok\n\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        read_bytes(run, str(path))
    assert read_bytes(run, str(path), 0, 3) == {"count": 3, "file_content": "ok\n"}


@pytest.mark.parametrize("name", ["../outside.log", "inner/../../outside.log", "link.log", "{outside}"])
def test_reads_of_paths_outside_the_directory_are_refused(run, tmp_path, name):
    outside = tmp_path / "outside.log"
    outside.write_text("secret\n")
    root = tmp_path / "root"
    (root / "inner").mkdir(parents=True)
    (root / "link.log").symlink_to(outside)
    path = str(root / name.format(outside=outside))
    handler = FileHandler(root)
    for read in (handler.read_bytes(path), handler.read_lines(path), handler.read_bytes(path, 0, 10, 10, 5)):
        with pytest.raises(ValueError, match="is outside"):
            run(read)


@pytest.mark.parametrize("via_link", [False, True], ids=["directory", "directory through a link"])
@pytest.mark.parametrize("name, outcome", [
    ("task.log", "read"),
    ("inner/../task.log", "read"),
    ("inner/back.log", "read"),          # a link that stays inside
    ("missing.log", FileNotFoundError),  # inside, so the open decides
    ("../root2/task.log", ValueError),   # a sibling that shares the directory's name as a prefix
    ("../root2/missing.log", ValueError),
])
def test_reads_inside_the_directory_resolve_as_realpath_does(run, tmp_path, via_link, name, outcome):
    root = tmp_path / "root"
    (root / "inner").mkdir(parents=True)
    (root / "task.log").write_text("ok\n")
    (root / "inner" / "back.log").symlink_to(root / "task.log")
    (tmp_path / "root2").mkdir()
    (tmp_path / "root2" / "task.log").write_text("secret\n")
    if via_link:
        (tmp_path / "link").symlink_to(root)
        root = tmp_path / "link"
    path = os.path.join(str(root), name)
    handler = FileHandler(str(root))
    if outcome == "read":
        assert run(handler.read_bytes(path, 0, 3))["file_content"] == "ok\n"
    else:
        with pytest.raises(outcome):
            run(handler.read_bytes(path, 0, 3))


# --- read_lines ------------------------------------------------------------------

@pytest.fixture
def four_lines(tmp_path):
    path = tmp_path / "four.log"
    path.write_text("aaaa\nbbbb\ncc\ndd\n")
    return str(path)


def read_lines(run, path, *args, **kwargs):
    return run(FileHandler(os.path.dirname(path)).read_lines(path, *args, **kwargs))


@pytest.mark.parametrize("log_size, lines", [(4, 1), (5, 2), (9, 2), (10, 3), (13, 4), (-1, 4), (0, 4), (100, 4)])
def test_lines_stop_after_the_line_that_passes_the_size(run, four_lines, log_size, lines):
    expected = "".join(["aaaa\n", "bbbb\n", "cc\n", "dd\n"][:lines])
    assert read_lines(run, four_lines, log_size=log_size) == {"count": lines, "file_content": expected}


@pytest.mark.parametrize("offset, limit, content", [
    (1, 1, "bbbb\n"),
    (0, 2, "aaaa\nbbbb\n"),
    (10, 5, ""),
    (2, 100, "cc\ndd\n"),
    (-2, 1, "cc\n"),           # counted from the end, as list slices do
    (-1, 5, "dd\n"),
    (3, -2, ""),
    (0, -1, "aaaa\nbbbb\ncc\n"),
])
def test_line_pages_follow_list_slices(run, four_lines, offset, limit, content):
    lines = ["aaaa\n", "bbbb\n", "cc\n", "dd\n"]
    assert read_lines(run, four_lines, offset, limit) == {"count": 4, "file_content": content}


def test_lines_from_a_start_byte(run, four_lines):
    assert read_lines(run, four_lines, log_start=5, log_size=5) == {"count": 2, "file_content": "bbbb\ncc\n"}


@pytest.mark.parametrize("offset, limit", [(1, None), (None, 1)])
def test_only_one_page_bound_is_a_type_error(run, four_lines, offset, limit):
    with pytest.raises(TypeError):
        read_lines(run, four_lines, offset, limit)


def test_line_ends_are_kept_as_written(run, tmp_path):
    path = tmp_path / "crlf.log"
    path.write_bytes(b"one\r\ntwo\rstill two\nlast")
    assert read_lines(run, str(path)) == {"count": 3, "file_content": "one\r\ntwo\rstill two\nlast"}
    assert read_lines(run, str(path), 1, 1)["file_content"] == "two\rstill two\n"


def test_line_bound_counts_bytes_of_multi_byte_text(run, tmp_path):
    path = tmp_path / "utf8.log"
    path.write_text("ééé\nñ\nnext\n", encoding="utf-8")  # 7 + 3 + 5 bytes
    assert read_lines(run, str(path), log_size=7) == {"count": 2, "file_content": "ééé\nñ\n"}
    assert read_lines(run, str(path), log_size=6) == {"count": 1, "file_content": "ééé\n"}


def test_lines_with_undecodable_bytes_fail(run, tmp_path):
    path = tmp_path / "bad.log"
    path.write_bytes(b"ok\nbad \xc3\x28 here\nok\n")
    with pytest.raises(UnicodeDecodeError):
        read_lines(run, str(path))
    with pytest.raises(UnicodeDecodeError):
        read_lines(run, str(path), 0, 1)  # the page is fine but the slice is read whole
    assert read_lines(run, str(path), log_size=2) == {"count": 1, "file_content": "ok\n"}


@pytest.mark.parametrize("errors, expected", [
    ("replace", "ok\nbad \ufffd( here\nJos\ufffd\n"),
    ("backslashreplace", "ok\nbad \\xc3( here\nJos\\xe9\n"),
    ("ignore", "ok\nbad ( here\nJos\n"),
], ids=["replace", "backslashreplace", "ignore"])
def test_an_error_handler_decodes_what_strict_refuses_and_keeps_the_lines(run, tmp_path, errors, expected):
    # Device output in Latin-1 among UTF-8: the lines are cut at their bytes,
    # so the count and the pages are those of the file whatever the handler.
    path = tmp_path / "mixed.log"
    data = b"ok\nbad \xc3\x28 here\nJos\xe9\n"
    path.write_bytes(data)
    assert read_lines(run, str(path), errors=errors) == {"count": 3, "file_content": expected}
    lines = expected.splitlines(True)
    assert read_lines(run, str(path), 1, 1, errors=errors) == {"count": 3, "file_content": lines[1]}
    assert read_lines(run, str(path), log_start=3, log_size=5, errors=errors)["count"] == 1
    assert read_bytes(run, str(path), errors=errors) == {"count": len(data), "file_content": expected}
    assert read_bytes(run, str(path), 3, 10, errors=errors)["file_content"] == data[3:13].decode("utf-8", errors)


def test_the_error_handler_is_text(run, tmp_path, four_lines):
    for read in (read_lines, read_bytes):
        with pytest.raises(TypeError, match="errors must be str, not NoneType"):
            read(run, four_lines, errors=None)
        with pytest.raises(LookupError):  # the name, as the codec checks it
            read(run, str(_bad_log(tmp_path)), errors="no-such-handler")


def _bad_log(tmp_path):
    path = tmp_path / "bad.log"
    path.write_bytes(b"\xff\n")
    return path


def test_lines_of_a_missing_file_and_negative_start(run, tmp_path, four_lines):
    with pytest.raises(FileNotFoundError):
        read_lines(run, str(tmp_path / "missing.log"))
    with pytest.raises(ValueError):
        read_lines(run, four_lines, log_start=-1)


def test_large_slice_pages_match_a_plain_reading(run, tmp_path):
    lines = [f"{i:06d} {'x' * (i % 50)} é\n" for i in range(30000)]
    path = tmp_path / "big.log"
    path.write_text("".join(lines), encoding="utf-8")
    start = len("".join(lines[:100]).encode())
    size = len("".join(lines[100:25000]).encode())
    expected = lines[100:25001]  # the line after an exactly filled slice is read too
    answer = read_lines(run, str(path), 20000, 50, start, size)
    assert answer == {"count": len(expected), "file_content": "".join(expected[20000:20050])}
    assert read_lines(run, str(path), len(expected) - 3, 10, start, size)["file_content"] == "".join(expected[-3:])
