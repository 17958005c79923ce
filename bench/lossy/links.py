"""Emulated links shared by the lab drivers (bench/lossy-link, bench/loaded-link).

name -> bench/netlab.sh options on the link emulator: delay and jitter (ms each way), loss
(%), rate (Mbit/s), the rate limiter's queue (KB), bursty loss (% in bursts of burst-len
frames), reordering (% held back 3 ms).
"""

# Paths phones see: a cellular link, a poor one, one with bursts of loss, Wi-Fi, and a long
# fat one whose queue holds one bandwidth-delay product (100 Mbit/s over 300 ms).
MOBILE = {
    "lte": {"delay": 30, "jitter": 5, "loss": 1, "rate": 20, "queue-kb": 64},
    "3g": {"delay": 100, "loss": 3, "rate": 3, "queue-kb": 32},
    "bursty": {"delay": 40, "rate": 50, "queue-kb": 250, "burst-loss": 4, "burst-len": 4},
    "wifi": {"delay": 5, "rate": 100, "queue-kb": 125, "loss": 1, "reorder": 1},
    "longfat": {"delay": 150, "rate": 100, "queue-kb": 3662, "loss": 0.5},
}

# The lab's 25 ms / 100 Mbit/s link, on the emulator.
LAB = {
    "d25-l0": {"delay": 25, "rate": 100},
    "d25-l5": {"delay": 25, "loss": 5, "rate": 100},
}


def describe(s):
    parts = ["%g ms each way" % s["delay"]]
    if s.get("jitter"):
        parts.append("jitter %g ms (order kept)" % s["jitter"])
    parts.append("%g Mbit/s" % s["rate"])
    parts.append("queue %g KB" % s["queue-kb"] if s.get("queue-kb") else "queue 25 ms")
    if s.get("loss"):
        parts.append("%g%% loss" % s["loss"])
    if s.get("burst-loss"):
        parts.append("%g%% loss in bursts of %g" % (s["burst-loss"], s["burst-len"]))
    if s.get("reorder"):
        parts.append("%g%% reordered" % s["reorder"])
    return ", ".join(parts)


def netlab_options(s):
    out = []
    for k, v in s.items():
        out += ["--" + k, str(v)]
    return out
