#!/usr/bin/env python3
"""Writes roundtrip_cases.txt: one case a line, "input<TAB>expected", where
expected is Python's compact, key-sorted rendering of the input. The C++
tests replay the file; Python is needed only to regenerate it.

Floats are kept to values whose shortest form both writers print alike
(plain decimals of moderate size); integers stay within 64 bits."""

import json
import random

rng = random.Random(20240517)
ALPHABET = ["a", "b", "Z", "é", "ß", "中", "\U0001F600", '"', "\\", "/", "\n", "\t",
            "\x01", "\x1f", "\x7f", "\u2028", " ", "0"]


def text():
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 8)))


def number():
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randrange(-2**63, 2**63)
    if kind == 1:
        return rng.randrange(0, 2**64)
    if kind == 2:
        return rng.choice([0, 1, -1, 2**63 - 1, -2**63, 2**64 - 1])
    return round(rng.uniform(-1e6, 1e6), rng.randrange(0, 4)) or 0.5


def value(depth):
    r = rng.randrange(10 if depth < 4 else 6)
    if r == 0:
        return None
    if r == 1:
        return rng.choice([True, False])
    if r in (2, 3):
        return number()
    if r in (4, 5):
        return text()
    if r in (6, 7):
        return [value(depth + 1) for _ in range(rng.randrange(0, 5))]
    return {text(): value(depth + 1) for _ in range(rng.randrange(0, 5))}


def spaced(v):
    """The value as text with random white space, keys in random order and
    now and then a key given twice (the last one counts)."""
    ws = lambda: rng.choice(["", " ", "  ", "\n", "\t", "\r\n"])
    if isinstance(v, dict):
        items = list(v.items())
        rng.shuffle(items)
        parts = []
        for k, x in items:
            if rng.random() < 0.15:
                parts.append(f"{ws()}{json.dumps(k)}{ws()}:{ws()}{spaced(value(3))}{ws()}")
            parts.append(f"{ws()}{json.dumps(k)}{ws()}:{ws()}{spaced(x)}{ws()}")
        return "{" + ",".join(parts) + ws() + "}"
    if isinstance(v, list):
        return "[" + ",".join(ws() + spaced(x) + ws() for x in v) + ws() + "]"
    return json.dumps(v, ensure_ascii=rng.random() < 0.5)


def main():
    with open(__file__.replace("make_roundtrip_cases.py", "roundtrip_cases.txt"), "w",
              encoding="utf-8", newline="\n") as f:
        for _ in range(300):
            v = value(0)
            src = spaced(v)
            src = src.replace("\n", " ").replace("\t", " ").replace("\r", " ")
            expected = json.dumps(json.loads(src), ensure_ascii=False, separators=(",", ":"),
                                  sort_keys=True)
            f.write(f"{src}\t{expected}\n")


if __name__ == "__main__":
    main()
