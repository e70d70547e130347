#!/usr/bin/env -S python3 -S -E
"""Stands in for a macOS tool (named by the link it is run through) or for tun2socks.

Every run appends one JSON line {"tool", "args", "stdin", "pid"} to $FAKE_DIR/log.jsonl, then
answers from the first rule in $FAKE_DIR/rules.json whose "tool" matches and whose "args" (when
given) equals the argument list or, with "prefix": true, begins it. Rule keys:
  stdout, stderr   texts to print
  exit             exit status (default 0)
  wait_pid_gone    name of a file in FAKE_DIR holding a pid: wait until that process is reaped
  sleep_ms         take that long before answering
tun2socks rules may also say:
  device           create the tun device named after -device tun:// (lives as long as we do)
  exit_after_ms    end that long after start (after the device is up)
  exit_on_log      end once a run of the named tool has been logged
  ignore_term      ignore SIGTERM
Without "exit" or one of the timed endings, tun2socks runs until signalled.
"""
import fcntl
import json
import os
import signal
import struct
import sys
import time

fake_dir = os.environ["FAKE_DIR"]
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
stdin = "" if tool != "scutil" else sys.stdin.read()

with open(os.path.join(fake_dir, "log.jsonl"), "a") as log:
    log.write(json.dumps({"tool": tool, "args": args, "stdin": stdin, "pid": os.getpid()}) + "\n")

rules = []
try:
    with open(os.path.join(fake_dir, "rules.json")) as f:
        rules = json.load(f)
except FileNotFoundError:
    pass


def matches(rule):
    if rule.get("tool") != tool:
        return False
    want = rule.get("args")
    if want is None:
        return True
    return args[: len(want)] == want if rule.get("prefix") else args == want


rule = next((r for r in rules if matches(r)), {})


def logged(name):
    with open(os.path.join(fake_dir, "log.jsonl")) as f:
        return any(json.loads(line)["tool"] == name for line in f)


if "wait_pid_gone" in rule:
    with open(os.path.join(fake_dir, rule["wait_pid_gone"])) as f:
        pid = int(f.read())
    while os.path.exists("/proc/%d" % pid):
        time.sleep(0.01)

if "sleep_ms" in rule:
    time.sleep(rule["sleep_ms"] / 1000)

if tool == "tun2socks":
    with open(os.path.join(fake_dir, "tun2socks.pid"), "w") as f:
        f.write(str(os.getpid()))
    if rule.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "exit" in rule and not rule.get("device"):
        sys.exit(rule["exit"])
    tun = None
    if rule.get("device"):
        dev = args[args.index("-device") + 1][len("tun://"):]
        tun = os.open("/dev/net/tun", os.O_RDWR)
        IFF_TUN, IFF_NO_PI, TUNSETIFF = 0x0001, 0x1000, 0x400454CA
        fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", dev.encode(), IFF_TUN | IFF_NO_PI))
    start = time.monotonic()
    while True:
        if "exit_after_ms" in rule and (time.monotonic() - start) * 1000 >= rule["exit_after_ms"]:
            sys.exit(rule.get("exit", 0))
        if "exit_on_log" in rule and logged(rule["exit_on_log"]):
            sys.exit(rule.get("exit", 0))
        time.sleep(0.01)

sys.stdout.write(rule.get("stdout", ""))
sys.stdout.flush()
sys.stderr.write(rule.get("stderr", ""))
sys.exit(rule.get("exit", 0))
