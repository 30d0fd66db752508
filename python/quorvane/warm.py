"""``python -m quorvane.warm ROLE``: an interpreter that has imported the package and waits.

POSIX only. The development session starts one per role ("read", "run") with descriptor 3 a
Unix datagram socket (SOCK_SEQPACKET). Each request on it carries a JSON object
``{"argv": [...], "cwd": "...", "end_group": bool}`` and three descriptors: the job's own
socket, and the standard output and error the run is to write to. The request is served by a
fresh child of this process, which runs ``python -m quorvane ARGV...`` as a new process would,
in a process group of its own, so nothing of one run (the user's modules above all) reaches
the next.

On the job socket this process answers ``P <pid>`` (with a pidfd of the child where the system
has them) once the child exists, or ``E <why>`` when it cannot fork, and ``X <wait status>``
once the child has ended and been reaped.
The session may send ``S <signal>`` there: the child's process group gets the signal for as
long as the child has not been reaped, so a signal never reaches a reused process ID. With
``end_group`` (a read, whose end is the end of its work) the group is killed when the child
ends, before it is reaped.

This process stays single-threaded: a fork of a threaded process could inherit a lock held by
a thread that does not exist in the child. It ends when the session closes the control
socket and no job socket is left open.

It uses the C modules under ``socket``, ``selectors`` and ``signal`` (``_socket``, ``select``,
``_signal``): importing the public ones costs about as much as a small read, and this process
starts on the way to the session's first read.
"""

from __future__ import annotations

import _signal
import _socket
import array
import gc
import json
import os
import runpy
import select
import sys

# A request is small (an argument list and a folder); anything longer is refused.
MAX_REQUEST_BYTES = 64 * 1024
# A request carries the job socket, standard output and standard error.
REQUEST_FDS = 3
# A message from the session on a job socket: "S <signal>".
MAX_JOB_MESSAGE_BYTES = 64
# How descriptors travel in a message (SCM_RIGHTS): C ints.
_FD_ARRAY = "i"
# What the two descriptors of the server's own are polled for.
_CONTROL = "control"
_WAKE = "wake"
# Modules each role imports ahead, so that a child only imports the user's code. Not
# quorvane.__main__ itself: each child runs it afresh as its main module.
ROLE_MODULES = {
    "read": ["quorvane.reader"],
    "run": ["quorvane.runner", "quorvane.graphql", "quorvane.websocket",
            "quorvane.binding", "quorvane.report"],
}


class Job:
    """A child while it runs: its process ID, and the session's socket while that is open."""

    def __init__(self, pid: int, sock: _socket.socket | None, kill_group_at_exit: bool):
        self.pid = pid
        self.sock = sock
        self.kill_group_at_exit = kill_group_at_exit


class Request:
    """What a child runs, handed from the serving loop to the top level."""

    def __init__(self, argv: list[str], cwd: str, end_group: bool):
        self.argv = argv
        self.cwd = cwd
        self.end_group = end_group


def _send(sock: _socket.socket | None, text: str) -> None:
    if sock is None:
        return
    try:
        sock.send(text.encode("ascii"))
    except OSError:
        pass


def _recv_fds(sock: _socket.socket, size: int, max_fds: int) -> tuple[bytes, list[int]]:
    """One message and the descriptors that came with it, as ``socket.recv_fds`` reads them."""
    fds = array.array(_FD_ARRAY)
    data, ancillary, _flags, _addr = sock.recvmsg(size, _socket.CMSG_LEN(max_fds * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == _socket.SOL_SOCKET and kind == _socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    return data, list(fds)


def _send_fds(sock: _socket.socket, data: bytes, fds: list[int]) -> None:
    rights = array.array(_FD_ARRAY, fds)
    sock.sendmsg([data], [(_socket.SOL_SOCKET, _socket.SCM_RIGHTS, rights)] if fds else [])


def _close_fds(fds: list[int]) -> None:
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def _parse(data: bytes) -> Request | None:
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(doc, dict):
        return None
    argv, cwd, end_group = doc.get("argv"), doc.get("cwd"), doc.get("end_group", False)
    if not isinstance(argv, list) or not all(isinstance(a, str) for a in argv) \
            or not isinstance(cwd, str) or not isinstance(end_group, bool):
        return None
    return Request(argv, cwd, end_group)


class Server:
    def __init__(self, control: _socket.socket):
        self.control: _socket.socket | None = control
        self.poller = select.poll()
        self.watched: dict[int, object] = {}  # what each polled descriptor is for
        self.jobs: dict[int, Job] = {}
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        self.wake_r, self.wake_w = wake_r, wake_w
        _signal.signal(_signal.SIGCHLD, lambda *_: None)
        _signal.set_wakeup_fd(wake_w)
        self._watch(control.fileno(), _CONTROL)
        self._watch(wake_r, _WAKE)

    def _watch(self, fd: int, what: object) -> None:
        self.watched[fd] = what
        self.poller.register(fd, select.POLLIN)

    def _unwatch(self, fd: int) -> None:
        if self.watched.pop(fd, None) is not None:
            self.poller.unregister(fd)

    def serve(self) -> Request | None:
        """Serves until the session is gone; returns only in a child, with what it runs."""
        while self.control is not None or any(j.sock is not None for j in self.jobs.values()):
            ready = [(fd, self.watched.get(fd)) for fd, _events in self.poller.poll()]
            for fd, what in ready:
                # Handled earlier in this round (a job reaped, its descriptor reused): the next
                # poll tells again if there is anything.
                if what is None or self.watched.get(fd) is not what:
                    continue
                if what is _CONTROL:
                    request = self._accept()
                    if request is not None:
                        return request
                elif what is _WAKE:
                    self._drain_wake()
                    self._reap()
                else:
                    self._job_message(what)
        return None

    def _accept(self) -> Request | None:
        assert self.control is not None
        try:
            data, fds = _recv_fds(self.control, MAX_REQUEST_BYTES + 1, REQUEST_FDS)
        except OSError:
            data, fds = b"", []
        if not data:
            self._unwatch(self.control.fileno())
            self.control.close()
            self.control = None
            _close_fds(fds)
            return None
        if len(fds) != REQUEST_FDS:
            _close_fds(fds)
            return None
        job_fd, out_fd, err_fd = fds
        job_sock = _socket.socket(fileno=job_fd)
        request = _parse(data) if len(data) <= MAX_REQUEST_BYTES else None
        threading = sys.modules.get("threading")
        if request is None:
            _send(job_sock, "E unreadable request")
        elif threading is not None and threading.active_count() > 1:
            _send(job_sock, "E the interpreter has started a thread")
        else:
            try:
                sys.stdout.flush()
                sys.stderr.flush()
                pid = os.fork()
            except OSError as e:
                _send(job_sock, f"E fork: {e.strerror}")
            else:
                if pid == 0:
                    self._become_child(job_sock, out_fd, err_fd)
                    return request
                try:
                    # Also done by the child: whichever runs first, the group exists before
                    # the session learns the process ID.
                    os.setpgid(pid, pid)
                except OSError:
                    pass
                job = Job(pid, job_sock, kill_group_at_exit=request.end_group)
                self.jobs[pid] = job
                self._watch(job_sock.fileno(), job)
                self._send_pid(job_sock, pid)
                _close_fds([out_fd, err_fd])
                self._reap()  # a SIGCHLD may have come before the job was known
                return None
        job_sock.close()
        _close_fds([out_fd, err_fd])
        return None

    @staticmethod
    def _send_pid(job_sock: _socket.socket, pid: int) -> None:
        # With a pidfd, opened before this process can reap the child: the session learns of
        # the end from it, without a process ID that could name another process by then.
        pidfd = -1
        try:
            pidfd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            pass
        try:
            _send_fds(job_sock, f"P {pid}".encode("ascii"), [pidfd] if pidfd >= 0 else [])
        except OSError:
            pass
        finally:
            if pidfd >= 0:
                os.close(pidfd)

    def _become_child(self, job_sock: _socket.socket, out_fd: int, err_fd: int) -> None:
        _signal.set_wakeup_fd(-1)
        _signal.signal(_signal.SIGCHLD, _signal.SIG_DFL)
        os.setpgid(0, 0)
        # Nothing of the server's reaches the run: its sockets, the poller, other jobs.
        self.poller = None
        self.watched.clear()
        for job in self.jobs.values():
            if job.sock is not None:
                job.sock.close()
        self.jobs.clear()
        if self.control is not None:
            self.control.close()
        job_sock.close()
        _close_fds([self.wake_r, self.wake_w])
        null_fd = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null_fd, 0)
        os.dup2(out_fd, 1)
        os.dup2(err_fd, 2)
        _close_fds([fd for fd in {null_fd, out_fd, err_fd} if fd > 2])

    def _drain_wake(self) -> None:
        try:
            while os.read(self.wake_r, 512):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def _reap(self) -> None:
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
            if info is None or info.si_pid == 0:
                return
            pid = info.si_pid
            job = self.jobs.pop(pid, None)
            if job is not None and job.kill_group_at_exit:
                # A read is over when its process ends: what it started goes with it. Before
                # the reaping, while the group's ID still names this group only.
                try:
                    os.killpg(pid, _signal.SIGKILL)
                except OSError:
                    pass
            _, status = os.waitpid(pid, 0)
            if job is not None and job.sock is not None:
                _send(job.sock, f"X {status}")
                self._unwatch(job.sock.fileno())
                job.sock.close()
                job.sock = None

    def _job_message(self, job: Job) -> None:
        assert job.sock is not None
        try:
            data = job.sock.recv(MAX_JOB_MESSAGE_BYTES)
        except OSError:
            data = b""
        if not data:
            # The session let go of the job: the child lives on, as a process it started would.
            self._unwatch(job.sock.fileno())
            job.sock.close()
            job.sock = None
            return
        parts = data.split()
        if len(parts) == 2 and parts[0] == b"S" and parts[1].isdigit() and job.pid in self.jobs:
            try:
                os.killpg(job.pid, int(parts[1]))
            except OSError:
                pass


def _show_arguments(argv: list[str]) -> None:
    """Shows the run's arguments in the process list (/proc/PID/cmdline), as a process started
    with them would, in the room the session left with a padding argument. Linux only; where
    the memory cannot be written the warm interpreter's arguments stay."""
    orig = getattr(sys, "orig_argv", [sys.executable])
    try:
        head = orig[:orig.index("quorvane.warm") - 1]
    except ValueError:
        head = orig[:1]
    shown = b"\0".join(a.encode("utf-8", "surrogateescape")
                        for a in head + ["-m", "quorvane"] + argv) + b"\0"
    try:
        with open("/proc/self/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        start, end = int(fields[45]), int(fields[46])  # arg_start, arg_end
        if end <= start:
            return
        room = end - start
        shown = shown[:room - 1] + b"\0" * max(1, room - len(shown))
        with open("/proc/self/mem", "r+b", buffering=0) as mem:
            mem.seek(start)
            mem.write(shown)
    except (OSError, ValueError, IndexError):
        pass


def main(role: str) -> None:
    for name in ROLE_MODULES.get(role, []):
        __import__(name)
    # What is imported now is kept out of the children's collections, so that they do not copy
    # every page of it by touching it.
    gc.freeze()
    control = _socket.socket(fileno=3)
    request = Server(control).serve()
    if request is None:
        return
    os.chdir(request.cwd)
    _show_arguments(request.argv)
    # As `python -m quorvane ARGV...` would: argv[0] becomes the path of __main__.py.
    sys.argv = ["-m"] + request.argv
    runpy.run_module("quorvane", run_name="__main__", alter_sys=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "")
