"""A private Wine prefix for one test run: created once, kept warm by a persistent
wineserver, and set up so that the relay trace shows the program's Windows calls."""

import fcntl
import os
import shutil
import subprocess
import tempfile

# Calls the cases look at. Sleep shows the waits, the rest what is done to the port.
RELAY_INCLUDE = ";".join([
    "user32.MessageBoxA", "kernel32.CreateFileA", "kernel32.Sleep", "kernel32.WriteFile",
    "kernel32.ClearCommError", "kernel32.SetCommState", "kernel32.EscapeCommFunction",
    "kernel32.CloseHandle", "kernel32.PurgeComm",
])


# What Wine says when it could not set up a new process's address space, before anything of
# the program is loaded: now and then, when something else already lies where it must map
# the shared user data. The program never ran, so such a run is made again.
START_FAILURE = "wine: failed to map the shared user data"
START_TRIES = 3


def environment(prefix, trace=False, display=None):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.abspath(prefix)
    # As in scripts/wine-env.sh: no Mono or Gecko installers; and no device manager, which
    # would map the machine's own serial ports (/dev/ttyS*) over the COM numbers of the cards.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml,mountmgr.sys="
    # Without a trace only the errors of setting up a process's memory are shown, so that
    # a program that Wine never started is told from one that failed.
    env["WINEDEBUG"] = "+timestamp,+pid,+relay,+loaddll" if trace else "-all,err+virtual"
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    env["LC_ALL"] = "C"
    return env


def _wine(prefix, *args, log):
    subprocess.run(["wine", *args], env=environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=log, stderr=log, check=True, timeout=120)


def set_registry(prefix, key, name, kind, data, log):
    _wine(prefix, "reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f", log=log)


def _boot(prefix, log):
    """wineboot, one prefix at a time on this machine: several made side by side by tests that
    run in parallel now and then fail to start (exit 53), which says nothing of the program.
    A boot that fails all the same is tried once more in a clean folder."""
    with open(os.path.join(tempfile.gettempdir(), "schaltix-wineboot.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for attempt in (1, 2):
            shutil.rmtree(prefix, ignore_errors=True)
            os.makedirs(prefix)
            done = subprocess.run(["wineboot", "-i"], env=environment(prefix),
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=300)
            if done.returncode == 0:
                return
            if attempt == 2:
                raise subprocess.CalledProcessError(done.returncode, done.args)


def create(prefix, log_path, settings=()):
    """A fresh prefix with the relay filter set. Wine's helper processes inherit the
    output of the first program, so it goes to a file, never to a pipe."""
    if not shutil.which("wine") or not shutil.which("wineserver"):
        raise SystemExit("wine not found: install the Debian packages wine and wine64")
    with open(log_path, "ab") as log:
        _boot(prefix, log)
        set_registry(prefix, r"HKCU\Software\Wine\Debug", "RelayInclude", "REG_SZ",
                     RELAY_INCLUDE, log)
        for setting in settings:
            set_registry(prefix, *setting, log=log)
        subprocess.run(["wineserver", "-w"], env=environment(prefix), stdout=log, stderr=log,
                       timeout=120)
        # From here on each run starts in a fraction of a second.
        subprocess.run(["wineserver", "-p"], env=environment(prefix), stdout=log, stderr=log,
                       check=True, timeout=60)
    for entry in os.listdir(dosdevices(prefix)):
        if entry.startswith("com"):
            os.unlink(os.path.join(dosdevices(prefix), entry))


def stop(prefix):
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=environment(prefix), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def dosdevices(prefix):
    return os.path.join(prefix, "dosdevices")
