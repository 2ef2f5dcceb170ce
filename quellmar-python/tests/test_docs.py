# SPDX-License-Identifier: MIT
"""help(quellmar) reads well: every public class, function, method and property says what it
is for."""

import inspect

import quellmar


def public_members():
    for name in quellmar.__all__:
        value = getattr(quellmar, name)
        yield name, value
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if not member.startswith("_"):
                    yield f"{name}.{member}", attribute


def described(value):
    doc = inspect.getdoc(value) or ""
    # pybind11 writes the signature on the first line: the description comes after it.
    lines = [line for line in doc.splitlines() if line.strip()]
    if callable(value) and not inspect.isclass(value) and lines and "(" in lines[0] and "->" in lines[0]:
        lines = lines[1:]
    return bool(lines)


def test_every_public_name_has_a_docstring():
    assert quellmar.__doc__ and "mount(path)" in quellmar.__doc__
    missing = [name for name, value in public_members() if not described(value)]
    assert missing == []
