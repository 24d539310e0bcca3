# Waits at most 15 s for the start-up lines of a program's log: prints "ready" once it waits,
# then the milliseconds after launch of its first painted page and of the page's content, and,
# when PID_FILE names the program by then, the CPU milliseconds the program and its child
# processes (the web view's) had used at the first frame; "-" for what it did not see. Started
# before the launch, as one process: its own start would slow the start it measures.
#   python3 start_waiter.py LOG [PID_FILE]
import os, re, sys, time
log = sys.argv[1]
pid_file = sys.argv[2] if len(sys.argv) > 2 else ""
names = ["first painted page", "page content painted"]
hz = os.sysconf("SC_CLK_TCK")

def cpu_ms(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 // hz
    except (OSError, IndexError, ValueError):
        return 0

def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += f.read().split()
    except OSError:
        pass
    return found

print("ready", flush=True)
found = {}
cpu = ["-", "-"]
deadline = time.monotonic() + 15
while len(found) < len(names) and time.monotonic() < deadline:
    try:
        text = open(log, encoding="utf-8", errors="replace").read()
    except OSError:
        text = ""
    for name in names:
        m = re.search(re.escape(name) + r" since_launch_ms=(\d+)", text)
        if m and name not in found:
            found[name] = m.group(1)
            if name == names[0]:
                # What the program and its web processes used up to the first frame.
                try:
                    pid = open(pid_file).read().strip()
                    cpu = [cpu_ms(pid), sum(cpu_ms(c) for c in children(pid))]
                except OSError:
                    pass
    time.sleep(0.01)
print(" ".join([found.get(n, "-") for n in names] + [str(c) for c in cpu]))
