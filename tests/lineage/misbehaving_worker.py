"""Copied by tests as `sitecustomize.py` into a folder on PYTHONPATH, so that it runs in the column-lineage worker
processes the code under test starts (nowhere else: it checks the worker's command line).

With LINEAGE_WORKER_NOTES set to a folder, every worker notes `running.<pid>` there when it gets its first share
of models. With LINEAGE_WORKER_MISBEHAVE set too, the first worker that reaches the second model of a share of
three or more writes that model's relation name to `chosen` and then misbehaves as told, on that model. Each note
is also reported, as "running <pid>" or "chosen", to the test's channel (support.reports).
  kill        it dies (SIGKILL)
  stop        it is stopped (SIGSTOP)
  stuck       it never finishes the model
  spinning    it never finishes the model, in C code that never lets a Python handler run (as sqlglot's compiled
              code on a huge expression)
  index       it answers for an item far past the end of the work, then hangs
  length      it writes a length header of about 1.8 GB, then hangs
  unreadable  it sends a message that is no pickle, then hangs
"""
import os
import sys

NOTES = os.environ.get("LINEAGE_WORKER_NOTES")

if NOTES and "_lineage_worker" in sys.argv:
    import itertools
    import pickle
    import signal
    import struct
    import threading
    from multiprocessing.connection import Connection

    from support.reports import report

    MISBEHAVE = os.environ.get("LINEAGE_WORKER_MISBEHAVE")
    real_recv, real_send_bytes = Connection.recv, Connection.send_bytes
    state = {"share": None, "sent": 0}

    def hang():
        threading.Event().wait()

    def claim(relation):
        try:
            fd = os.open(os.path.join(NOTES, "chosen"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            return False
        os.write(fd, relation.encode())
        os.close(fd)
        report("chosen")
        return True

    def misbehave(connection):
        if MISBEHAVE in ("kill", "stop"):
            os.kill(os.getpid(), signal.SIGKILL if MISBEHAVE == "kill" else signal.SIGSTOP)
        elif MISBEHAVE == "index":
            real_send_bytes(connection, pickle.dumps(("done", 10**6, None)))
        elif MISBEHAVE == "length":
            os.write(connection.fileno(), struct.pack("!i", 0x6D6D6D6D) + b"mmmm")
        elif MISBEHAVE == "unreadable":
            real_send_bytes(connection, b"no pickle at all")
        elif MISBEHAVE == "spinning":
            sum(itertools.repeat(0))
        hang()

    def recv(self):
        share = real_recv(self)
        if state["share"] is None:
            open(os.path.join(NOTES, f"running.{os.getpid()}"), "w").close()
            report(f"running {os.getpid()}")
        state["share"], state["sent"] = share, 0
        return share

    def send_bytes(self, buf, *args):
        share = state["share"]
        if share is None or not MISBEHAVE:
            real_send_bytes(self, buf, *args)
            return
        state["sent"] += 1
        # Its "begin" and the first model's result go out: the worker is on to the share's second model. The note
        # is made before that result goes, so the parent sees it once the result is in.
        chosen = state["sent"] == 2 and len(share) >= 3 and claim(share[1][1][0])
        real_send_bytes(self, buf, *args)
        if chosen:
            misbehave(self)

    Connection.recv, Connection.send_bytes = recv, send_bytes
