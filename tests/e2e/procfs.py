"""Figures of a running process read from /proc: memory, threads and open descriptors."""
import os


def status_field(pid, name):
    """A field of /proc/PID/status as an int (kB for memory fields), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        return None
    return None


def rss_kb(pid):
    return status_field(pid, "VmRSS")


def anon_rss_kb(pid):
    """Resident anonymous memory: heap, stacks and copied pages, without the code of libraries
    (the first fetch maps libcurl's once, which is no memory a scrape keeps)."""
    return status_field(pid, "RssAnon")


def hwm_kb(pid):
    return status_field(pid, "VmHWM")


def threads(pid):
    return status_field(pid, "Threads")


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return None


def sanitized(pid):
    """True when the process runs with a sanitizer's allocator, which keeps freed memory in a
    quarantine, so that its RSS says nothing about what the program gave back."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any("libasan" in line or "libtsan" in line for line in f)
    except FileNotFoundError:
        return False


def cpu_seconds(pid):
    """User and system CPU time so far, in seconds (whole clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
