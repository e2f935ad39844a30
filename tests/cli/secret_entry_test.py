#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Drives `vmangle mangle` through a pseudo-terminal and checks what reaches the screen and the mode the
# terminal is left in.
# Usage: secret_entry_test.py VMANGLE KEY_FILE VECTORS
# Expected mangled strings come from the published vectors.
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

TIMEOUT = 10.0
PROMPT = b"Text to mangle: "
AGAIN = b"Text to mangle again: "
SECRET = b"hunter2"

failures = 0


def fail(name, what):
    global failures
    failures += 1
    print(f"FAIL: {name}: {what}")


def vector(first, second, text):
    pattern = re.compile(r'^mangle "([^"\\]*)" "([^"\\]*)" "([^"\\]*)" ([0-9a-f]{128})$')
    with open(VECTORS) as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if m and m.group(1, 2, 3) == (first, second, text):
                return m.group(4).encode() + b"\n"
    sys.exit(f"no published vector for {first}/{second}/{text!r}")


def leader(report_fd, argv):
    """Session leader with job control: runs argv in a foreground process group of its own, so that a
    stop signal stops it, and reports its pid and each stop on `report_fd`."""
    report = os.fdopen(report_fd, "w", buffering=1)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(2, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(argv[0], argv)
    os.setpgid(child, child)
    os.tcsetpgrp(2, child)
    report.write(f"pid {child}\n")
    while True:
        _, status = os.waitpid(child, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            report.write("stopped\n")
            continue
        if os.WIFSIGNALED(status):
            os._exit(128 + os.WTERMSIG(status))
        os._exit(os.WEXITSTATUS(status))


class Session:
    """One run of vmangle with standard error (and, as asked, standard input and output) on a new
    pseudo-terminal that is its controlling terminal."""

    def __init__(self, args, stdin_tty=True, stdout_tty=False, job_control=False, stdin_data=b""):
        self.master, self.slave = os.openpty()
        mode = termios.tcgetattr(self.slave)
        mode[3] |= termios.ECHO | termios.ICANON | termios.ISIG
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        self.mode_before = termios.tcgetattr(self.slave)
        self.screen = b""
        self.report = None
        argv = [VMANGLE] + args
        pass_fds = ()
        if job_control:
            self.report, w = os.pipe()
            argv = [sys.executable, os.path.abspath(__file__), "--leader", str(w)] + argv
            pass_fds = (w,)

        def controlling_terminal():
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT leaves no core behind

        self.proc = subprocess.Popen(
            argv,
            stdin=self.slave if stdin_tty else subprocess.PIPE,
            stdout=self.slave if stdout_tty else subprocess.PIPE,
            stderr=self.slave,
            start_new_session=True,
            preexec_fn=controlling_terminal,
            pass_fds=pass_fds,
        )
        self.pid = self.proc.pid
        if job_control:
            os.close(w)
            line = self.reported()
            self.pid = int(line.split()[1]) if line.startswith("pid ") else -1
        if not stdin_tty:
            self.proc.stdin.write(stdin_data)
            self.proc.stdin.close()

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: no process holds the terminal any more
            return False
        self.screen += data
        return bool(data)

    def expect(self, text, since=0):
        """Waits until `text` has reached the screen after offset `since`; returns the offset after it."""
        deadline = time.monotonic() + TIMEOUT
        while text not in self.screen[since:]:
            left = deadline - time.monotonic()
            if left <= 0 or (not self.pump(left) and self.proc.poll() is not None):
                return -1
        return self.screen.index(text, since) + len(text)

    def reported(self):
        """The next line the job-control leader reports, or '' after the timeout."""
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.report], [], [], TIMEOUT)
            byte = os.read(self.report, 1) if ready else b""
            if not byte:
                break
            line += byte
        return line.decode()

    def type(self, data):
        os.write(self.master, data)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def finish(self):
        """Waits for the end; returns the exit status (negative: the signal) and standard output."""
        try:
            out = b"" if self.proc.stdout is None else self.proc.stdout.read()
            rc = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc, out = self.proc.wait(), b""
        while self.pump(0.05):
            pass
        if self.report is not None and rc > 128:
            rc = 128 - rc
        return rc, out

    def close(self):
        os.close(self.master)
        os.close(self.slave)
        if self.report is not None:
            os.close(self.report)


def check_end(name, s, want_rc, want_out=None):
    rc, out = s.finish()
    if rc != want_rc:
        fail(name, f"exit status {rc}, expected {want_rc}; screen {s.screen!r}")
    if want_out is not None and out != want_out:
        fail(name, f"stdout {out!r}, expected {want_out!r}")
    if SECRET in s.screen:
        fail(name, f"the secret reached the screen: {s.screen!r}")
    if termios.tcgetattr(s.slave) != s.mode_before:
        fail(name, "the terminal's mode was not restored")
    s.close()
    return rc


def entry(name, s, text):
    """Answers the next prompt with `text`, checking that echo is off while it is asked for."""
    at = s.expect(PROMPT if s.screen.count(PROMPT) == 0 else AGAIN)
    if at < 0:
        fail(name, f"no prompt; screen {s.screen!r}")
        return False
    if s.echo_is_on():
        fail(name, "echo is on at the prompt")
    s.type(text)
    return True


def test_entries():
    hunter, empty = vector("server", "db", "hunter2"), vector("server", "db", "")
    # name, options, lines typed, exit status, stdout (None: not checked), message on the screen
    cases = [
        ("two equal entries", [], [SECRET + b"\n", SECRET + b"\n"], 0, hunter, None),
        ("entries that differ", [], [SECRET + b"\n", b"hunter3\n"], 2, b"", b"the two entries differ"),
        ("an empty entry", [], [b"\n"], 2, b"", b"refusing to mangle an empty text"),
        ("end of input at the prompt", [], [b"\x04"], 2, b"", b"refusing to mangle an empty text"),
        ("an empty entry allowed", ["--allow-empty"], [b"\n", b"\n"], 0, empty, None),
        ("a long entry", [], [b"x" * 70 + b"\n"], 2, b"", b"longer than 64 bytes"),
        ("a long entry cut", ["--truncate"], [b"y" * 70 + b"\n", b"y" * 70 + b"\n"], 0, None, None),
        ("a line erased and typed again", [], [b"wrong\x15" + SECRET + b"\n", SECRET + b"\n"], 0, hunter, None),
    ]
    for name, opts, lines, want_rc, want_out, message in cases:
        s = Session(["mangle"] + opts + ["server", "db"])
        asked = all(entry(name, s, line) for line in lines)
        if asked and message is not None and s.expect(message) < 0:
            fail(name, f"no message {message!r}; screen {s.screen!r}")
        check_end(name, s, want_rc, want_out)
        if asked and (s.screen.count(PROMPT) != 1 or s.screen.count(AGAIN) != (len(lines) > 1)):
            fail(name, f"prompts on the screen: {s.screen!r}")

    # Output on the terminal too: the mangled string is shown, the secret is not.
    s = Session(["mangle", "server", "db"], stdout_tty=True)
    if entry("stdout on the terminal", s, SECRET + b"\n") and entry("stdout on the terminal", s, SECRET + b"\n"):
        if s.expect(hunter[:-1] + b"\r\n") < 0:  # the terminal turns a line feed into CR LF
            fail("stdout on the terminal", f"no mangled string on the screen: {s.screen!r}")
    check_end("stdout on the terminal", s, 0)


def test_pipe_with_a_terminal():
    # A pipe on standard input is read as before, even with a terminal at hand: no prompt, no second line.
    s = Session(["mangle", "server", "db"], stdin_tty=False, stdin_data=SECRET + b"\nrest\n")
    check_end("a pipe with a terminal at hand", s, 0, vector("server", "db", "hunter2"))
    if s.screen:
        fail("a pipe with a terminal at hand", f"the screen shows {s.screen!r}")


def test_signals():
    # Keys the terminal turns into a signal; the others are sent. SIGUSR1, SIGALRM and the first real-time
    # signal stand for every other signal that ends the process by default.
    typed = {signal.SIGINT: b"\x03", signal.SIGQUIT: b"\x1c"}
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM,
                signal.SIGRTMIN):
        for at in (1, 2):
            name = f"{signal.Signals(sig).name} at prompt {at}"
            s = Session(["mangle", "server", "db"])
            if at == 2 and not entry(name, s, SECRET + b"\n"):
                check_end(name, s, 2)
                continue
            if s.expect(PROMPT if at == 1 else AGAIN) < 0:
                fail(name, f"no prompt; screen {s.screen!r}")
            s.type(b"hunt")
            time.sleep(0.1)
            if sig in typed:
                s.type(typed[sig])
            else:
                os.kill(s.pid, sig)
            check_end(name, s, -sig, b"")


def test_stop_and_continue():
    name = "stopped and continued"
    s = Session(["mangle", "server", "db"], job_control=True)
    if entry(name, s, SECRET + b"\n") and s.expect(AGAIN) >= 0:
        s.type(b"\x1a")
        if s.reported() != "stopped\n":
            fail(name, "the process did not stop")
        if termios.tcgetattr(s.slave) != s.mode_before:
            fail(name, "the terminal's mode was not restored while stopped")
        at = len(s.screen)
        os.kill(s.pid, signal.SIGCONT)
        if s.expect(AGAIN, at) < 0:
            fail(name, f"no prompt after continuing; screen {s.screen!r}")
        if s.echo_is_on():
            fail(name, "echo is on again after continuing")
        s.type(SECRET + b"\n")
    check_end(name, s, 0, vector("server", "db", "hunter2"))


def main():
    global VMANGLE, VECTORS
    if len(sys.argv) > 1 and sys.argv[1] == "--leader":
        leader(int(sys.argv[2]), sys.argv[3:])
    VMANGLE, key, VECTORS = (os.path.abspath(a) for a in sys.argv[1:4])
    work = tempfile.mkdtemp()
    try:
        shutil.copy(key, os.path.join(work, "key"))
        os.chmod(os.path.join(work, "key"), 0o600)
        os.environ["VMANGLE_KEY_FILE"] = os.path.join(work, "key")
        os.environ["LC_ALL"] = "C"
        test_entries()
        test_pipe_with_a_terminal()
        test_signals()
        test_stop_and_continue()
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{failures} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
