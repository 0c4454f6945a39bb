#!/usr/bin/python3
# Where a process's resident memory is, from /proc/PID/smaps: its mappings grouped
# into kinds (the heap, other anonymous memory, Qt's libraries, other libraries, the
# application's own code, fonts, shared-memory buffers, the script heap), the
# resident MB of each and, with --top N, the N largest files or mappings inside.
#   smaps-breakdown.py PID [--top N]
import collections
import re
import sys


def kind(name, anonymous):
    if name == "[heap]":
        return "heap"
    if name.startswith("[stack"):
        return "other anonymous"
    if name in ("[vdso]", "[vvar]", "[vsyscall]"):
        return "kernel"
    if "JSGCHeap" in name or "JSVMStack" in name:
        return "script heap (memfd)"
    if name.startswith("/SYSV") or name.startswith("/dev/shm") or "(deleted)" in name:
        return "shared memory (window buffers)"
    if name == "" or name.startswith("[anon"):
        return "other anonymous"
    if re.search(r"\.(ttf|ttc|otf|otc|pfb)$", name, re.I):
        return "fonts, CJK" if "CJK" in name else "fonts, other"
    base = name.rsplit("/", 1)[-1]
    if base.startswith("libQt6") or "/qt6/plugins/" in name or "/qt6/qml/" in name:
        return "Qt libraries and plugins"
    if base.startswith("Brintovale") or "brintovale" in name.lower():
        return "application and its modules"
    if ".so" in base:
        return "other libraries"
    return "other files"


def read(pid):
    mappings = []
    name, rss, anon = None, 0, 0
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")
    with open("/proc/%s/smaps" % pid) as f:
        for line in f:
            if header.match(line):
                if name is not None:
                    mappings.append((name, rss, anon))
                parts = line.split(None, 5)
                name = parts[5].strip() if len(parts) > 5 else ""
                rss, anon = 0, 0
            elif line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                anon = int(line.split()[1])
    if name is not None:
        mappings.append((name, rss, anon))
    return mappings


def main():
    if len(sys.argv) < 2:
        print(__doc__ or "usage: smaps-breakdown.py PID [--top N]", file=sys.stderr)
        return 2
    pid = sys.argv[1]
    top = int(sys.argv[sys.argv.index("--top") + 1]) if "--top" in sys.argv else 0
    kinds = collections.Counter()
    files = collections.Counter()
    for name, rss, anon in read(pid):
        k = kind(name, anon)
        kinds[k] += rss
        files[(k, name or "[anonymous]")] += rss
    total = sum(kinds.values())
    print("  " + ", ".join("%s %.1f" % (k, v / 1024) for k, v in kinds.most_common() if v >= 102)
          + " (MB of %.0f resident)" % (total / 1024))
    if top:
        for (k, name), v in files.most_common(top):
            print("    %6.1f MB  %s" % (v / 1024, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
