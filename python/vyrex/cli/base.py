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

    def describe(self, file):
        """Usage and the subcommands, one line each."""
        names = ",".join(self.subcommands)
        print(f"usage: vyrex {self.name} {{{names}}} ...", file=file)
        if self.description or self.help:
            print(file=file)
            print(self.description or self.help, file=file)
        if self.subcommands:
            print(file=file)
            print("subcommands:", file=file)
            width = max(len(name) for name in self.subcommands)
            for name, cls in self.subcommands.items():
                print(f"  {name:<{width}}  {cls.help or ''}".rstrip(), file=file)

    def main(self, argv):
        if argv and argv[0] in ("-h", "--help"):
            self.describe(sys.stdout)
            return 0
        if not argv or argv[0] not in self.subcommands:
            self.describe(sys.stderr)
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
    except ImportError as error:
        # A command that is not installed is simply not offered; one that is
        # installed but broken is said, not silently left out.
        if getattr(error, "name", None) != "vyrex.log.commands.logs":
            logger.warning("The logs command is not available: %s", error, exc_info=True)
        return
    COMMANDS.setdefault(LogsCommand.name or "logs", LogsCommand)


def _describe(file):
    """What ``vyrex`` offers: every command with its subcommands."""
    print("usage: vyrex <command> <subcommand> [options]", file=file)
    print(file=file)
    if not COMMANDS:
        print("No commands are installed.", file=file)
        return
    print("commands:", file=file)
    rows = []
    for name, command in COMMANDS.items():
        rows.append((name, command.help or ""))
        for sub in getattr(command, "SUBCOMMANDS", []):
            rows.append((f"  {sub.name}", sub.help or ""))
    width = max(len(name) for name, _ in rows)
    for name, text in rows:
        print(f"  {name:<{width}}  {text}".rstrip(), file=file)
    print(file=file)
    print("Run 'vyrex <command> <subcommand> --help' for the options of one.", file=file)


def main(argv=None):
    """Entry point of the ``vyrex`` console script."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        _load_commands()
    except KeyboardInterrupt:  # Ctrl-C while the commands load
        return 130
    if argv and argv[0] in ("-h", "--help"):
        _describe(sys.stdout)
        return 0
    if not argv or argv[0] not in COMMANDS:
        _describe(sys.stderr)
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
