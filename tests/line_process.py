"""A started program of a process test whose standard output is read line
by line (and kept in a file beside its log), with bounded waits for lines
and a stop by signal."""
import queue
import signal
import subprocess
import threading
import time


class Proc:
    """A started program whose standard output is read line by line."""

    def __init__(self, name, args, cwd, log):
        self.name = name
        self.err = open(log, "w")
        self.out = log[:-len(".log")] + ".out"
        self.proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.seen = []
        # Lines end with the pipe, not the process: a program that started
        # itself again keeps writing to it.
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.out, "w") as out:
            for line in self.proc.stdout:
                out.write(line)
                out.flush()
                self.lines.put(line.rstrip("\n"))

    def wait_for(self, test, limit):
        end = time.time() + limit
        for line in self.seen:
            if test(line):
                return line
        while time.time() < end:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if not self.reader.is_alive() and self.lines.empty():
                    break
                continue
            self.seen.append(line)
            if test(line):
                return line
        raise AssertionError("%s: nothing matched within %ss; saw %r" % (self.name, limit, self.seen[-20:]))

    def drain(self):
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        time.sleep(0.2)
        self.drain()
        self.err.close()
        return rc
