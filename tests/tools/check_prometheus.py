#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks a Prometheus text exposition with the prometheus_client parser.

usage: check_prometheus.py EXPOSITION EXPECTATION

EXPECTATION is a JSON object:
  {"families": {NAME: {"type": "gauge" | "counter",
                       "samples": [{"labels": {LABEL: VALUE, ...},
                                    "value": NUMBER}            exactly, or
                                   {"labels": {...},
                                    "min": NUMBER, "max": NUMBER}  a range]}}}
NAME is the name the exposition's # TYPE line gives (a counter's ends in
"_total"). The exposition must hold exactly the expected families, each
with a # HELP text and its type, and exactly the expected samples (same
name, same labels, the value equal or in the range), each once.

Prints "ok: N families, M samples" and exits 0 when all holds; otherwise
prints one line per difference and exits 1 (2 when it cannot parse).
"""

import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def family_key(family):
    # The parser names a counter's family without its "_total".
    if family.type == "counter":
        return family.name + "_total"
    return family.name


def label_key(labels):
    return tuple(sorted(labels.items()))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    with open(argv[2], encoding="utf-8") as f:
        expected = json.load(f)["families"]
    problems = []
    if not text.endswith("\n"):
        problems.append("the exposition does not end with a line end")
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser's own refusal
        print("cannot parse: %s" % error)
        return 2
    seen = {}
    for family in families:
        name = family_key(family)
        if name in seen:
            problems.append("family %s appears twice" % name)
        seen[name] = family
    for name in sorted(set(seen) - set(expected)):
        problems.append("unexpected family %s" % name)
    for name in sorted(set(expected) - set(seen)):
        problems.append("missing family %s" % name)
    samples_checked = 0
    for name in sorted(set(seen) & set(expected)):
        family = seen[name]
        want = expected[name]
        if family.type != want["type"]:
            problems.append("%s: type %s, expected %s" % (name, family.type, want["type"]))
        if not family.documentation.strip():
            problems.append("%s: no # HELP text" % name)
        wanted = {}
        for sample in want["samples"]:
            wanted[label_key(sample["labels"])] = sample
        got = {}
        for sample in family.samples:
            if sample.name != name:
                problems.append("%s: sample named %s" % (name, sample.name))
            key = label_key(sample.labels)
            if key in got:
                problems.append("%s%s appears twice" % (name, dict(key)))
            got[key] = sample
        for key in sorted(set(got) - set(wanted)):
            problems.append("%s%s: unexpected sample" % (name, dict(key)))
        for key in sorted(set(wanted) - set(got)):
            problems.append("%s%s: missing sample" % (name, dict(key)))
        for key in sorted(set(got) & set(wanted)):
            value = got[key].value
            rule = wanted[key]
            samples_checked += 1
            if "value" in rule and value != rule["value"]:
                problems.append("%s%s = %r, expected %r" % (name, dict(key), value, rule["value"]))
            if "min" in rule and not rule["min"] <= value <= rule["max"]:
                problems.append("%s%s = %r, expected %r to %r"
                                % (name, dict(key), value, rule["min"], rule["max"]))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("ok: %d families, %d samples" % (len(seen), samples_checked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
