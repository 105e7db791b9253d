"""Where a launch may make Unix sockets, its connects and its sends with an address are the
supervisor's, which connects to the very socket it judged. Seen from the command they are as
without supervision: a connect that waits (for room in a listener's queue) holds no other
call and is interrupted by a signal the command handles; the command's own abstract sockets
connect as its pathname ones do."""

import pytest

import halvern
from conftest import document, run

# The workspace writable, where the listener is bound.
PROFILE = document(body="""
[profiles.e2e.network]
mode = "enabled"
unix_socket_mode = "enabled"
""", stdio='stdout = "pipe"\nstderr = "pipe"').replace('access = "read"', 'access = "write"')


def launched(context, launches, program, *arguments):
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", program, *arguments])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    return outcome.stdout.decode()


# A listener that takes no connection, so that a connect past its queue waits: meanwhile
# another thread makes a directory (a supervised call of its own), and a timer's signal, whose
# handler raises, ends the wait.
WAITING_CONNECT = """
import errno, os, signal, socket, threading, time
listener = socket.socket(socket.AF_UNIX)
listener.bind("queue")
listener.listen(0)
held = [socket.socket(socket.AF_UNIX) for _ in range(3)]
for client in held[:2]:
    client.setblocking(False)
    try:
        client.connect("queue")
    except BlockingIOError:
        pass
made = []
def make():
    time.sleep(0.2)
    started = time.monotonic()
    os.mkdir("meanwhile")
    made.append(time.monotonic() - started)
threading.Thread(target=make).start()
class Alarm(Exception):
    pass
def alarm(number, frame):
    raise Alarm()
signal.signal(signal.SIGALRM, alarm)
signal.setitimer(signal.ITIMER_REAL, 1.0)
started = time.monotonic()
try:
    held[2].connect("queue")
    print("connected")
except Alarm:
    print("interrupted", round(time.monotonic() - started))
print("made at once" if made and made[0] < 0.5 else f"made after {made}")
"""


def test_a_connect_that_waits_holds_no_other_call_and_a_handled_signal_ends_it(
        context, launches):
    assert launched(context, launches, WAITING_CONNECT) == "interrupted 1\nmade at once\n"


# A listener of the command's own, abstract or a root-only pathname one (in a directory only
# root may search, its mode set after it was bound), answers the command's own connection.
OWN_LISTENER = """
import os, socket, sys, threading
if sys.argv[1] == "abstract":
    address = "\\0own-listener"
else:
    os.mkdir("private", 0o700)
    address = "private/listener"
listener = socket.socket(socket.AF_UNIX)
listener.bind(address)
if sys.argv[1] != "abstract":
    os.chmod(address, 0o600)
listener.listen()
def answer():
    connection, _ = listener.accept()
    connection.sendall(b"answered")
    connection.close()
threading.Thread(target=answer).start()
with socket.socket(socket.AF_UNIX) as client:
    client.connect(address)
    print(client.recv(16).decode())
"""


@pytest.mark.parametrize("address", ["abstract", "root-only-pathname"])
def test_the_commands_own_listener_answers_it(address, context, launches):
    assert launched(context, launches, OWN_LISTENER, address) == "answered\n"
