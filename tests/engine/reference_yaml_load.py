"""Prints what a YAML 1.1 safe loader reads from a verbs file's "verbs" list,
every value and key with its type, so two files can be compared as data:
reference_yaml_load.py FILE"""

import sys

import yaml


def typed(value):
    if isinstance(value, dict):
        return "{" + ", ".join(f"{typed(k)}: {typed(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return type(value).__name__ + "[" + ", ".join(typed(v) for v in value) + "]"
    if isinstance(value, (set, frozenset)):
        return "set{" + ", ".join(sorted(typed(v) for v in value)) + "}"
    return f"{type(value).__name__}:{value!r}"


with open(sys.argv[1], "rb") as f:
    document = yaml.safe_load(f)
print(typed(document.get("verbs")))
