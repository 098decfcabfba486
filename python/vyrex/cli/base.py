"""Command-line skeleton of the framework: commands with subcommands, and the
``vyrex`` entry point."""
import argparse
import logging
import sys

logger = logging.getLogger(__name__)


class Subcommand:
    """One ``vyrex <command> <subcommand>``: fills ``parser`` and ``run``s."""

    name = None
    help = None
    usage = None
    description = None

    def __init__(self, *args, prog=None, **kwargs):
        prog = prog or self.name
        usage = self.usage.format(prog=prog) if self.usage else None
        # Descriptions are laid out by hand (examples, lists): keep their lines.
        self.parser = argparse.ArgumentParser(
            prog=prog, usage=usage, description=self.description, add_help=True,
            formatter_class=argparse.RawDescriptionHelpFormatter)

    def parse_args(self, argv):
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError


class CommandWithSubcommands:
    """A command dispatching to its ``SUBCOMMANDS`` (Subcommand classes)."""

    name = None
    help = None
    description = None
    SUBCOMMANDS = []

    def __init__(self, *args, **kwargs):
        self.subcommands = {}
        for cls in self.SUBCOMMANDS:
            self.subcommands[cls.name] = cls

    def main(self, argv):
        if not argv or argv[0] not in self.subcommands:
            names = ", ".join(self.subcommands)
            print(f"usage: vyrex {self.name} {{{names}}} ...", file=sys.stderr)
            return 2
        sub = self.subcommands[argv[0]](prog=f"vyrex {self.name} {argv[0]}")
        args = sub.parse_args(argv[1:])
        return sub.run(args)


COMMANDS = {}


def register(command_class):
    COMMANDS[command_class.name] = command_class
    return command_class


def _load_commands():
    try:
        from vyrex.log.commands.logs import LogsCommand
    except ImportError:
        return
    COMMANDS.setdefault(LogsCommand.name or "logs", LogsCommand)


def main(argv=None):
    """Entry point of the ``vyrex`` console script."""
    argv = sys.argv[1:] if argv is None else list(argv)
    _load_commands()
    if not argv or argv[0] not in COMMANDS:
        print("usage: vyrex {%s} ..." % ",".join(COMMANDS), file=sys.stderr)
        return 2
    try:
        return COMMANDS[argv[0]]().main(argv[1:])
    except KeyboardInterrupt:
        return 130
    except Exception as exc:
        # The traceback is a diagnostic; the user sees the message.
        logger.debug("vyrex %s failed", argv[0], exc_info=True)
        print(f"vyrex {argv[0]}: error: {exc}", file=sys.stderr)
        return 1
