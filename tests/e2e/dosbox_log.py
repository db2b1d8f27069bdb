"""What every DOSBox run in the tests shares with `tqnode serve --dos`: the
machine's memory size, and the check of DOSBox's own log for memory accesses
outside that memory (DOSBox logs them and goes on, so only its log tells).

Python standard library only.
"""

import re

# The memory size tqnode serve --dos gives DOSBox, in MB. A stray access
# that lands in existing memory goes unnoticed; with the memory as small as
# the server makes it, the tests see the same accesses the server's log does.
MEMSIZE_MB = 4

STRAY_ACCESS = re.compile(r"Illegal (read from|write to) [0-9a-fA-F]+")


def stray_memory_lines(log):
    """The lines of a DOSBox log that report a read or write of memory the
    machine does not have."""
    return [row.strip() for row in log.splitlines() if STRAY_ACCESS.search(row)]
