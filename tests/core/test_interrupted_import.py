"""Ctrl-C (or SystemExit) while a module sets itself up leaves the import as
that very exception, as it leaves a Python module's import: never as an
ImportError that callers take for a module that is not installed. Each
scenario runs in a child process, where SIGINT really arrives while the
set-up imports what it needs."""
import subprocess
import sys
import textwrap

import pytest

# Makes the import of TARGET deliver SIGINT to this process (or raise
# SystemExit) while it runs, then imports MODULE and its twin, a Python module
# with the same import.
INTERRUPTED_IMPORT = textwrap.dedent("""
    import importlib, importlib.abc, importlib.machinery, os, signal, sys, tempfile

    TARGET, HOW = sys.argv[1], sys.argv[2]

    class Interrupting(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path=None, target=None):
            return importlib.machinery.ModuleSpec(name, self) if name == TARGET else None

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            if HOW == "sigint":
                signal.raise_signal(signal.SIGINT)  # handled before the next statement
            raise SystemExit(3)

    sys.meta_path.insert(0, Interrupting())
    twin_dir = tempfile.mkdtemp()
    with open(os.path.join(twin_dir, "twin.py"), "w") as twin:
        twin.write(f"import {TARGET}\\n")
    sys.path.insert(0, twin_dir)
""")

IMPORT_BOTH = INTERRUPTED_IMPORT + textwrap.dedent("""
    for name in (sys.argv[3], "twin"):
        try:
            importlib.import_module(name)
        except BaseException as error:
            print(type(error).__name__, error.args, type(error.__cause__).__name__)
        else:
            print("imported")
""")


@pytest.mark.parametrize("module, target", [
    ("vyrex.log.commands.local_viewer", "vyrex.log.commands.server"),
    ("vyrex.log.commands.archive_catalog", "vyrex.log.commands.archive"),
    ("vyrex.log.commands.parser.raw_reader", "vyrex.log.commands.parser._base_reader_core"),
    # The command's module, whose set-up imports the viewer's.
    ("vyrex.log.commands.logs", "vyrex.log.commands.server"),
])
@pytest.mark.parametrize("how, expected", [("sigint", "KeyboardInterrupt () NoneType"),
                                           ("exit", "SystemExit (3,) NoneType")])
def test_an_interrupt_during_set_up_leaves_the_import_unchanged(module, target, how, expected):
    done = subprocess.run([sys.executable, "-c", IMPORT_BOTH, target, how, module], capture_output=True,
                          text=True, timeout=120)
    assert done.stdout.splitlines() == [expected, expected], done.stderr


def test_ctrl_c_while_the_logs_command_starts_exits_as_ctrl_c(tmp_path):
    # The console script's own call, interrupted while the command loads.
    script = INTERRUPTED_IMPORT + textwrap.dedent("""
        from vyrex.cli.base import main
        sys.exit(main(["logs", "view", "--no-browser"]))
    """)
    done = subprocess.run([sys.executable, "-c", script, "vyrex.log.commands.server", "sigint"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (130, "", "")
