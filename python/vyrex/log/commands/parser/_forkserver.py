"""Entry point of the xUnit reader's fork server, run as a fresh interpreter.

The reader's process pool starts it (it is not for import) as

    python _forkserver.py FD MODULE PATH...

It takes the import path of the process that started it, imports MODULE (so
that every worker it forks has the module loaded already) and serves that
module's pool on the socket FD until the other end closes.
"""
import sys


def main(argv):
    fd, module = int(argv[1]), argv[2]
    sys.path[:] = argv[3:]
    __import__(module)
    sys.modules[module]._serve_forks(fd)


if __name__ == "__main__":
    main(sys.argv)
