"""Command line: ``python -m quorvane read MODULE CLASS`` and ``python -m quorvane run ...``."""

from __future__ import annotations

import sys
from types import SimpleNamespace


def _parser():
    import argparse  # only for lists the session does not pass: it costs more than a read

    p = argparse.ArgumentParser(prog="python -m quorvane")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("read", help="print the app's definition as one JSON document")
    r.add_argument("--imports", action="store_true",
                   help="also list the files of the developer's own code the app imported")
    r.add_argument("module", help="path of the app's Python file, e.g. app.py")
    r.add_argument("app_class", metavar="class", help="name of the @app class")
    run = sub.add_parser("run", help="run the app against a session of the GraphQL API")
    run.add_argument("--graphql-url", required=True, help="HTTP address of the API")
    run.add_argument("--graphql-ws-url", required=True, help="websocket address of the API")
    run.add_argument("module", help="path of the app's Python file, e.g. app.py")
    run.add_argument("app_class", metavar="class", help="name of the @app class")
    run.add_argument("session_id", help="the session's ID")
    return p


def _session_args(argv: list[str]) -> SimpleNamespace | None:
    """The two argument lists the development session passes, read without building the parser,
    whose set-up (message catalogue look-ups, patterns) costs more than a small read; None for
    anything else, which the parser reads (and explains)."""
    if len(argv) in (3, 4) and argv[0] == "read" and argv[1:-2] in ([], ["--imports"]) \
            and not any(a.startswith("-") for a in argv[-2:]):
        return SimpleNamespace(command="read", imports=len(argv) == 4, module=argv[-2],
                               app_class=argv[-1])
    if len(argv) == 8 and argv[0] == "run" and argv[1] == "--graphql-url" \
            and argv[3] == "--graphql-ws-url" and not any(a.startswith("-") for a in argv[5:]):
        return SimpleNamespace(command="run", graphql_url=argv[2], graphql_ws_url=argv[4],
                               module=argv[5], app_class=argv[6], session_id=argv[7])
    return None


def main(argv: list[str] | None = None) -> int:
    if argv is None:
        argv = sys.argv[1:]
    args = _session_args(argv) or _parser().parse_args(argv)
    if args.command == "read":
        from . import reader
        reader.main(args.module, args.app_class, imports=args.imports)
        return 0  # not reached: reader.main ends the process
    from . import runner
    return runner.main(args.graphql_url, args.graphql_ws_url, args.module, args.app_class,
                       args.session_id)


if __name__ == "__main__":
    sys.exit(main())
