"""Command line: ``python -m quorvane read MODULE CLASS`` and ``python -m quorvane run ...``."""

from __future__ import annotations

import argparse
import sys


def _parser() -> argparse.ArgumentParser:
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


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "read":
        from . import reader
        reader.main(args.module, args.app_class, imports=args.imports)
        return 0  # not reached: reader.main ends the process
    from . import runner
    return runner.main(args.graphql_url, args.graphql_ws_url, args.module, args.app_class,
                       args.session_id)


if __name__ == "__main__":
    sys.exit(main())
