"""Arithmetic the database refuses where SQLite answers NULL: a division (or a remainder) by zero
fails its statement with 2618, "Invalid calculation: division by zero.".

The request text's right operand of each / and % (outside quotes and comments) is wrapped in
qm_divisor(...), which passes its value on and refuses a zero. Its operand is what the operator
binds to: signs, then a number, a string, a parameter marker, a name (qualified or called with
its arguments), a parenthesized expression, or CASE ... END. A definition (CREATE, REPLACE,
ALTER) is left as it is: its text is kept in the schema, which every connection reads.
"""
import re

E_DIVISION = 2618
DIVISION_TEXT = "Invalid calculation: division by zero."
FUNCTION = "qm_divisor"

_WORD = re.compile(r"[A-Za-z_$#][\w$#]*")
_NUMBER = re.compile(r"(?:0[xX][0-9A-Fa-f]+|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)")
_DEFINITION = re.compile(r"^\s*(CREATE|REPLACE|ALTER)\b", re.I)


def _quoted_end(text, i):
    """The index after the quoted text or name that starts at i (a doubled quote stays inside)."""
    q, n, j = text[i], len(text), i + 1
    while j < n:
        if text[j] == q:
            if j + 1 < n and text[j + 1] == q:
                j += 2
                continue
            return j + 1
        j += 1
    return n


def _skip_blanks(text, i):
    n = len(text)
    while i < n:
        if text[i].isspace():
            i += 1
        elif text.startswith("--", i):
            e = text.find("\n", i)
            i = n if e < 0 else e + 1
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            i = n if e < 0 else e + 2
        else:
            break
    return i


def _group_end(text, i, open_, close):
    """The index after the group that opens at i and closes at its matching `close`."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "'\"":
            i = _quoted_end(text, i)
            continue
        if c == open_:
            depth += 1
        elif c == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return None


def _case_end(text, i):
    """The index after the CASE ... END that starts at i (nested CASEs counted)."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "'\"":
            i = _quoted_end(text, i)
            continue
        m = _WORD.match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_$#")):
            w = m.group(0).upper()
            if w == "CASE":
                depth += 1
            elif w == "END":
                depth -= 1
                if depth == 0:
                    return m.end()
            i = m.end()
            continue
        i += 1
    return None


def _operand_end(text, i):
    """The end of the operand that starts at i, or None when none is found there."""
    n = len(text)
    while i < n and text[i] in "+-~":
        i = _skip_blanks(text, i + 1)
    if i >= n:
        return None
    c = text[i]
    if c == "(":
        return _group_end(text, i, "(", ")")
    if c == "'":
        return _quoted_end(text, i)
    if c == "?":
        return i + 1
    m = _NUMBER.match(text, i)
    if m and (c.isdigit() or c == "."):
        return m.end()
    if c == '"' or _WORD.match(text, i):
        if c == '"':
            j = _quoted_end(text, i)
        else:
            w = _WORD.match(text, i)
            if w.group(0).upper() == "CASE":
                return _case_end(text, i)
            j = w.end()
        while True:        # a qualified name, or a call with its arguments
            k = _skip_blanks(text, j)
            if k < n and text[k] == "." and k + 1 < n:
                k = _skip_blanks(text, k + 1)
                if k < n and text[k] == '"':
                    j = _quoted_end(text, k)
                    continue
                w = _WORD.match(text, k)
                if w:
                    j = w.end()
                    continue
                return j
            if k < n and text[k] == "(":
                return _group_end(text, k, "(", ")")
            return j
    return None


def guard_divisors(text):
    """The text with the right operand of every / and % wrapped in qm_divisor(...)."""
    if "/" not in text and "%" not in text or _DEFINITION.match(text):
        return text
    out, i, n, last = [], 0, len(text), 0
    while i < n:
        c = text[i]
        if c in "'\"":
            i = _quoted_end(text, i)
        elif text.startswith("--", i) or text.startswith("/*", i):
            i = _skip_blanks(text, i)
        elif c in "/%":
            start = _skip_blanks(text, i + 1)
            end = _operand_end(text, start)
            if end is None:
                i += 1
                continue
            out.append(text[last:start])
            out.append("%s(%s)" % (FUNCTION, guard_divisors(text[start:end])))
            i = last = end
        else:
            i += 1
    out.append(text[last:])
    return "".join(out)


class Refused(Exception):
    pass


def divisor(v):
    """The value, unless it is a zero (a number, or a text that reads as a number)."""
    if v is None or isinstance(v, (bytes, bytearray)):
        return v
    x = v
    if isinstance(v, str):
        try:
            x = float(v.strip())
        except ValueError:
            return v
    if x == 0:
        raise Refused(DIVISION_TEXT)
    return v


def code_of_message(text):
    """2618 for the refusal of a zero divisor (as SQLite words a function's error), else None."""
    return E_DIVISION if DIVISION_TEXT in text else None


def install(conn):
    """Registers qm_divisor on a connection of Python's sqlite3 module."""
    def f(v):
        try:
            return divisor(v)
        except Refused as e:
            raise ValueError(str(e))
    conn.create_function(FUNCTION, 1, f, deterministic=True)
    return conn
