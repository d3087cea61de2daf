#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the table of ratios library/baseline from ovrel-bench's JSON output.

Usage: ratios.py RESULTS.json

Every figure is the median over the run's repetitions (the "median"
aggregate); a run without repetitions uses its single result. Ratios compare
CPU time per operation (with several threads: the threads' CPU time summed,
per operation of one thread), which time spent descheduled by other work on
a shared machine does not inflate; both sides of a pair are measured alike.
The writer's latencies are wall-clock times.
"""

import json
import os
import sys

# (operation, library run, baseline run, highest acceptable ratio)
PAIRS = [
    ("setting `Get()`, 1 thread", "SettingGet/library/real_time/threads:1",
     "SettingGet/baseline/real_time/threads:1", 1.05),
    ("setting `Get()`, 8 threads", "SettingGet/library/real_time/threads:8",
     "SettingGet/baseline/real_time/threads:8", 1.05),
    ("`CSingleton<T>::GetInstance()`", "GetInstance/library", "GetInstance/baseline", 1.05),
    ("`CalcMaxCountWithQueueSizeRatio`", "CalcMaxCountWithQueueSizeRatio/library",
     "CalcMaxCountWithQueueSizeRatio/baseline", 1.3),
    ("`IsHeavyModeEnabled`", "IsHeavyModeEnabled/library", "IsHeavyModeEnabled/baseline", 1.3),
    ("`SetOnlineClientConf`, 30 keys, log level 3", "SetOnlineClientConf/library/log_level:3",
     "SetOnlineClientConf/baseline", 1.5),
    ("`SetOnlineClientConf`, 30 keys, every line formatted",
     "SetOnlineClientConf/library/log_level:4", "SetOnlineClientConf/baseline", 4.0),
    ("`NotifyUpdate`, 16 observers", "NotifyUpdate/library", "NotifyUpdate/baseline", 1.2),
    ("`NotifyUpdate`, 16 observers, baseline calling into another module",
     "NotifyUpdate/library", "NotifyUpdate/baseline_cross_module", 1.2),
    ("`GetRtapAgentName`, 1 thread", "GetRtapAgentName/library/real_time/threads:1",
     "GetRtapAgentName/baseline/real_time/threads:1", 1.2),
    ("`GetRtapAgentName`, 8 threads", "GetRtapAgentName/library/real_time/threads:8",
     "GetRtapAgentName/baseline/real_time/threads:8", 1.0),
    # The lock's floor is the reader's one lock-prefixed RMW plus two calls
    # (about 4.5 ns where the targets were set), so the ratio follows what the copy
    # itself costs there: 1.49-1.50 measured with a 9 ns copy.
    ("string register read (`GetRtapAgentName`), 1 thread, against the unguarded copy",
     "Scaling/GetRtapAgentName/library/real_time/threads:1",
     "Scaling/GetRtapAgentName/unguarded/real_time/threads:1", 1.6),
    ("`GetSelfGuardInfo`, 1 thread", "GetSelfGuardInfo/library/real_time/threads:1",
     "GetSelfGuardInfo/baseline/real_time/threads:1", 1.2),
    ("`GetSelfGuardInfo`, 8 threads", "GetSelfGuardInfo/library/real_time/threads:8",
     "GetSelfGuardInfo/baseline/real_time/threads:8", 1.0),
    ("`GetIdentityIp`, cached", "GetIdentityIp/library", "GetIdentityIp/baseline", 1.2),
    ("`GetLocalIpList(..., 64)`", "GetLocalIpList/library", "GetLocalIpList/baseline", 1.1),
    ("`LoadMachineUuidFromFile`", "LoadMachineUuidFromFile/library",
     "LoadMachineUuidFromFile/baseline", 1.2),
    ("constructing `CConfig`", "ConstructCConfig/library", "ConstructCConfig/baseline", 2.0),
    # Nobody waits: no wake is made; the history ring's entry is written on
    # every publication, so the row holds it too (the stricter of the two
    # goals, <= 1.2 for nobody waiting and <= 2 with the ring, is the target).
    ("`SetOnlineClientConf` publishing with the history ring, nobody waiting, against "
     "without, log level 3",
     "SetOnlineClientConf/library_publishing/log_level:3",
     "SetOnlineClientConf/library/log_level:3", 1.2),
]

# Read paths that must not allocate: (operation, library run).
NO_ALLOCATION = [
    ("view copy `ReadSettings`", "LiveView/read_settings"),
    ("full view copy `Read`", "LiveView/read_live"),
    ("history read `ReadHistory`, 64 entries, output with capacity", "LiveView/read_history_64"),
    ("setting `Get()`", "SettingGet/library/real_time/threads:1"),
    ("`GetInstance()`", "GetInstance/library"),
    ("`CalcMaxCountWithQueueSizeRatio`", "CalcMaxCountWithQueueSizeRatio/library"),
    ("`IsHeavyModeEnabled`", "IsHeavyModeEnabled/library"),
    ("`NotifyUpdate`, 16 observers", "NotifyUpdate/library"),
    ("`GetSelfGuardInfo`, outputs with capacity", "GetSelfGuardInfo/library/real_time/threads:1"),
    ("`GetRtapConfigMd5`, output with capacity", "GetRtapConfigMd5/library"),
    ("`GetIdentityIp`, output with capacity", "GetIdentityIp/library"),
    ("`GetMachineUuid`, output with capacity", "GetMachineUuid/library"),
    ("`GetClientVersion`, output with capacity", "GetClientVersion/library"),
]

# (writer, run)
WRITERS = [
    ("the library's `SetSelfGuardConfig`", "SetSelfGuardConfigBesideReaders/library/iterations:1"),
    ("raw writer-preferring pthread rwlock (same lock kind, no library)",
     "SetSelfGuardConfigBesideReaders/baseline_writer_preferring_rwlock/iterations:1"),
]
WRITER_P99_LIMIT_US = 1000.0
WRITERS.append(("the library's `SetSelfGuardConfig` every 1 ms",
                "SetSelfGuardConfigBesideReaders/library_every_1ms/iterations:1"))

# Readers on 1 to 15 threads: (getter, lowest speedup at 8 threads, highest
# per-operation cost over the unguarded copy at any thread count or None).
SCALING = [
    ("SelfGuardDriverIsEnable", 7.0, None),
    ("GetRtapAgentName", 6.0, 1.6),
    ("GetSelfGuardInfo", 6.0, 1.6),
]
SCALING_THREADS = [1, 2, 4, 8, 15]
SCALING_VARIANTS = ["library", "unguarded", "shared_mutex"]

# (operation, library run, baseline run, highest acceptable ratio or None)
SNAPSHOT = [
    ("`GetSettings` against 30 relaxed loads", "GetSettings/library", "GetSettings/baseline",
     1.5),
    ("`GetSettings` while a thread applies tables flat out",
     "GetSettings/library_beside_applies", "GetSettings/baseline", None),
    ("view copy (`COnlineSettingsView::ReadSettings`) against `GetSettings`",
     "LiveView/read_settings", "GetSettings/library", 1.5),
    ("full view copy (`Read`: outcomes, generations, liveness) against `GetSettings`",
     "LiveView/read_live", "GetSettings/library", None),
]
ADD_NOTIFY = "AddNotify/beside_8_notifiers/iterations:1"
FOLLOWER = "LiveView/publisher_to_follower/iterations:1"
FOLLOWER_P99_LIMIT_US = 200.0
KEPT_WRITE = "LiveView/kept_table_write/iterations:1"
SAFE_MODE_START = "LiveView/safe_mode_start/iterations:1"

# Live settings that run unattended. Rows are found by the start of their run
# name, so the iteration and time suffixes the benchmarks choose stay theirs.
# (operation, library run, baseline run, highest acceptable ratio): the
# publisher's apply (CPU time) with followers asleep on the view before it.
WAKE_PAIRS = [
    ("publisher's apply, 16 followers asleep, against the plain apply",
     "LiveView/apply_with_followers_asleep/followers:16", "SetOnlineClientConf/library/log_level:3",
     2.0),
    ("publisher's apply, 64 followers asleep, against the plain apply",
     "LiveView/apply_with_followers_asleep/followers:64", "SetOnlineClientConf/library/log_level:3",
     None),
]
# (case, run, counter, highest acceptable value, unit): figures of one run.
LIVE_LIMITS = [
    ("every follower has the table, 16 followers asleep: p99",
     "LiveView/apply_with_followers_asleep/followers:16", "follower_p99_us", None, "us"),
    ("every follower has the table, 64 followers asleep: p99",
     "LiveView/apply_with_followers_asleep/followers:64", "follower_p99_us", 1000.0, "us"),
    ("publisher's apply returned to a follower process's observer: p99",
     FOLLOWER, "p99_us", FOLLOWER_P99_LIMIT_US, "us"),
    ("history read of 64 entries (`ReadHistory`)", "LiveView/read_history_64", None, 5.0, "us"),
    ("follower's CPU while it waits, no publisher (`WaitForPublishedSettings(1000)`)",
     "LiveView/follower_waiting_cpu/no_publisher", "cpu_percent", 0.1, "% of a core"),
    ("follower's CPU while it waits, publisher dead",
     "LiveView/follower_waiting_cpu/dead_publisher", "cpu_percent", 0.1, "% of a core"),
]

# (case, readers' run); each is compared with the readers alone and with
# readers beside the same locked reads on a cell of a cache line of its own.
NEIGHBOUR_ALONE = "NeighbourReads/alone/real_time/threads:8"
NEIGHBOUR_CONTROL = "NeighbourReads/beside_fenced_elsewhere/real_time/threads:8"
NEIGHBOUR_CASES = [
    ("8 threads in `IsHeavyModeEnabled`",
     "NeighbourReads/beside_IsHeavyModeEnabled/real_time/threads:8", 1.1),
    ("8 threads `Add(0)` on a cell in the readers' cache line (what sharing would cost)",
     "NeighbourReads/beside_fenced_same_line/real_time/threads:8", None),
]


def load_results(path):
    """Maps run name to its median result (or its only result), and run name
    to the coefficient of variation of its CPU time over the repetitions."""
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    medians = {}
    spreads = {}
    singles = {}
    for bench in document.get("benchmarks", []):
        name = bench.get("run_name", bench["name"])
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "median":
                medians[name] = bench
            elif bench.get("aggregate_name") == "cv":
                spreads[name] = bench["cpu_time"]
        else:
            singles.setdefault(name, bench)
    for name, bench in singles.items():
        medians.setdefault(name, bench)
    return document.get("context", {}), medians, spreads


def verdict(ok):
    return "yes" if ok else "**no**"


def number(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def time_ns(results, name, field="cpu_time"):
    bench = results.get(name)
    if bench is None:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
    return bench[field] * scale


def counter(results, name, key):
    bench = results.get(name)
    return None if bench is None else bench.get(key)


def percent(value):
    return "n/a" if value is None else f"{100 * value:.0f}%"


def print_pairs(results, spreads):
    print("| operation | library ns/op | baseline ns/op | ratio | target | met | "
          "spread library / baseline |")
    print("|---|---:|---:|---:|---:|---|---:|")
    for label, library, baseline, target in PAIRS:
        lib, raw = time_ns(results, library), time_ns(results, baseline)
        spread = f"{percent(spreads.get(library))} / {percent(spreads.get(baseline))}"
        if lib is None or raw is None or raw == 0:
            print(f"| {label} | {number(lib)} | {number(raw)} | n/a | {target:g} | not run | "
                  f"{spread} |")
            continue
        ratio = lib / raw
        print(f"| {label} | {number(lib)} | {number(raw)} | {ratio:.2f} | "
              f"<= {target:g} | {verdict(ratio <= target)} | {spread} |")
    print()
    print("Times are CPU ns per operation (medians); spread is the coefficient of "
          "variation over the repetitions.")


def print_allocations(results):
    print("| read path | allocations per operation | met (0) |")
    print("|---|---:|---|")
    for label, name in NO_ALLOCATION:
        value = counter(results, name, "allocs_per_op")
        met = "not run" if value is None else verdict(value == 0)
        print(f"| {label} | {number(value, 3)} | {met} |")


def print_writer(results):
    print("| writer beside 8 threads reading the registers | p50 us | p99 us | max us | "
          "readers' calls per us | met (p99 < 1000 us) |")
    print("|---|---:|---:|---:|---:|---|")
    for label, name in WRITERS:
        p50, p99, most, reads = (counter(results, name, key)
                                 for key in ("p50_us", "p99_us", "max_us", "reader_calls_per_us"))
        met = "not run" if p99 is None else verdict(p99 < WRITER_P99_LIMIT_US)
        print(f"| {label} | {number(p50)} | {number(p99)} | {number(most)} | "
              f"{number(reads, 1)} | {met} |")


def print_neighbours(results):
    alone = time_ns(results, NEIGHBOUR_ALONE)
    control = time_ns(results, NEIGHBOUR_CONTROL)
    print("| readers of other settings (8 threads) beside | ratio to the same "
          "load on a line of its own | ratio to readers alone | target | met |")
    print("|---|---:|---:|---:|---|")
    for label, name, target in NEIGHBOUR_CASES:
        beside = time_ns(results, name)
        to_control = None if beside is None or not control else beside / control
        to_alone = None if beside is None or not alone else beside / alone
        if target is None:
            shown, met = "(control)", "-"
        else:
            shown = f"<= {target:g}"
            met = "not run" if to_control is None else verdict(to_control <= target)
        print(f"| {label} | {number(to_control)} | {number(to_alone)} | {shown} | {met} |")
    shares = counter(results, NEIGHBOUR_ALONE, "heavy_mode_shares_line")
    if shares is not None:
        print()
        print("`m_heavyMode` shares a cache line with its neighbours: "
              f"{'yes' if shares else 'no'}")


def print_scaling(results):
    print("| getter | variant | threads | per-thread ns/op (wall) | CPU ns/op | "
          "aggregate speedup over 1 thread | CPU ns/op over unguarded |")
    print("|---|---|---:|---:|---:|---:|---:|")
    verdicts = []
    for getter, speedup_target, cost_target in SCALING:
        for variant in SCALING_VARIANTS:
            run = f"Scaling/{getter}/{variant}/real_time/threads:"
            alone = time_ns(results, run + "1", "real_time")
            for threads in SCALING_THREADS:
                wall = time_ns(results, f"{run}{threads}", "real_time")
                cpu = time_ns(results, f"{run}{threads}")
                raw = time_ns(results, f"Scaling/{getter}/unguarded/real_time/threads:{threads}")
                speedup = None if wall is None or not alone else alone / wall
                cost = None if cpu is None or not raw else cpu / raw
                per_thread = None if wall is None else wall * threads
                print(f"| {getter} | {variant} | {threads} | {number(per_thread)} | "
                      f"{number(cpu)} | {number(speedup)} | {number(cost)} |")
                if variant != "library":
                    continue
                if threads == 8 and speedup is not None:
                    verdicts.append(f"{getter}: speedup at 8 threads {speedup:.2f} "
                                    f"(>= {speedup_target:g}: {verdict(speedup >= speedup_target)})")
                if cost_target is not None and cost is not None and cost > cost_target:
                    verdicts.append(f"{getter}: {cost:.2f}x the unguarded copy at {threads} "
                                    f"threads (<= {cost_target:g}: **no**)")
    print()
    print("Per-thread wall time is the run's wall time per operation of one thread; "
          "the speedup divides aggregate throughput (operations per wall second, all "
          "threads) by one thread's. CPU ns/op is CPU time per operation: it grows "
          "when threads contend for a cache line and not when the machine is "
          "oversubscribed, which only slows the wall figures (the unguarded copy's "
          "own speedup shows how far this machine's load let any reader scale).")
    for line in verdicts:
        print(f"- {line}")


def print_snapshot(results):
    print("| consistent copy | library ns | baseline ns | ratio | target | met |")
    print("|---|---:|---:|---:|---:|---|")
    for label, library, baseline, target in SNAPSHOT:
        lib, raw = time_ns(results, library), time_ns(results, baseline)
        ratio = None if lib is None or not raw else lib / raw
        shown = "-" if target is None else f"<= {target:g}"
        met = "-" if target is None or ratio is None else verdict(ratio <= target)
        print(f"| {label} | {number(lib)} | {number(raw)} | {number(ratio)} | {shown} | "
              f"{met} |")
    p50, p99, most = (counter(results, ADD_NOTIFY, key) for key in ("p50_us", "p99_us", "max_us"))
    print()
    print("| `AddNotify` beside 8 threads notifying back to back | p50 us | p99 us | max us |")
    print("|---|---:|---:|---:|")
    print(f"| wait of one registration | {number(p50)} | {number(p99)} | {number(most)} |")


def print_live(results):
    p50, p99, most = (counter(results, FOLLOWER, key) for key in ("p50_us", "p99_us", "max_us"))
    met = "not run" if p99 is None else verdict(p99 <= FOLLOWER_P99_LIMIT_US)
    print(f"| publisher's apply returned to follower's observer, 10,000 applies | p50 us | "
          f"p99 us | max us | met (p99 <= {FOLLOWER_P99_LIMIT_US:g} us) |")
    print("|---|---:|---:|---:|---|")
    print(f"| a follower in another process | {number(p50)} | {number(p99)} | {number(most)} | "
          f"{met} |")
    print()
    kept = counter(results, KEPT_WRITE, "apply_and_keep_us")
    print("| kept table (off the apply's path: after the observers) | us per apply |")
    print("|---|---:|")
    print(f"| apply that changes a value, then the durable write of the kept table | "
          f"{number(kept)} |")
    print()
    plain = counter(results, SAFE_MODE_START, "start_us")
    safe = counter(results, SAFE_MODE_START, "start_safe_mode_us")
    print("| start of a keeping publisher (publish, keep, restore, end) | us per start |")
    print("|---|---:|")
    print(f"| without safe mode | {number(plain)} |")
    print(f"| with safe mode (beacon and clean exit written durably) | {number(safe)} |")
    extra = None if plain is None or safe is None else safe - plain
    print(f"| what safe mode adds | {number(extra)} |")


def by_prefix(results, prefix):
    """The run named prefix, or else the first whose name continues it with "/"."""
    if prefix in results:
        return prefix
    for name in sorted(results):
        if name.startswith(prefix + "/"):
            return name
    return prefix


def print_unattended(results):
    print("| live settings: publisher with followers asleep | library ns/op | baseline ns/op | "
          "ratio | target | met |")
    print("|---|---:|---:|---:|---:|---|")
    for label, library, baseline, target in WAKE_PAIRS:
        lib = time_ns(results, by_prefix(results, library))
        raw = time_ns(results, by_prefix(results, baseline))
        ratio = None if lib is None or not raw else lib / raw
        shown = "-" if target is None else f"<= {target:g}"
        met = "not run" if ratio is None else ("-" if target is None else verdict(ratio <= target))
        print(f"| {label} | {number(lib)} | {number(raw)} | {number(ratio)} | {shown} | {met} |")
    print()
    print("| live settings: figure | value | unit | target | met |")
    print("|---|---:|---|---:|---|")
    for label, run, key, target, unit in LIVE_LIMITS:
        name = by_prefix(results, run)
        if key is None:
            ns = time_ns(results, name)
            value = None if ns is None else ns / 1000.0
        else:
            value = counter(results, name, key)
        shown = "-" if target is None else f"<= {target:g}"
        met = "not run" if value is None else ("-" if target is None else verdict(value <= target))
        print(f"| {label} | {number(value, 3)} | {unit} | {shown} | {met} |")


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    context, results, spreads = load_results(argv[1])
    load = context.get("load_avg", [])
    print(f"Machine: {os.cpu_count()} logical CPUs, {cpu_model()}; "
          f"load average at start {', '.join(f'{x:.1f}' for x in load) or 'n/a'}; "
          f"{context.get('date', '')}")
    print()
    print_pairs(results, spreads)
    print()
    print_allocations(results)
    print()
    print_writer(results)
    print()
    print_neighbours(results)
    print()
    print_scaling(results)
    print()
    print_snapshot(results)
    print()
    print_live(results)
    print()
    print_unattended(results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
