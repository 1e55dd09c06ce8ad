"""Exact DECIMAL values.

SQLite has no exact decimal type: a column of NUMERIC affinity turns "99999999999999.99" into the
nearest double. The server therefore declares a DECIMAL(p,s) column of a CREATE TABLE as
"DECIMAL TEXT(p,s)" (text affinity: SQLite keeps the value's text as given), compares its values
with the collation QM_DECIMAL (by number, so that ORDER BY, comparisons with numbers, MIN and MAX
work) and guards it with CHECK (qm_decimal_fits(column, p, s)), which refuses a value that is no
number or is too wide for the column. SUM and AVG of such a column become qm_sum and qm_avg, which
add the texts as scaled integers (other sums keep SQLite's own, fast aggregates); MIN and MAX of it
pass through qm_decimal, which marks their text as a DECIMAL answer. Values are
rounded half to even where a scale is cut, as everywhere in the server.
"""
import decimal
import re

# Error codes of refused values: the numeric overflow of a value too wide for its column, and
# text that is no number.
E_OVERFLOW = 2616
E_BAD_DATA = 2620

COLLATION = "QM_DECIMAL"
CHECK_FUNCTION = "qm_decimal_fits"
EXACT_SUM, EXACT_AVG, EXACT_VALUE = "qm_sum", "qm_avg", "qm_decimal"
OVERFLOW_TEXT = "Numeric overflow occurred"
BAD_TEXT = "The format or data contains a bad character"

# A context that never rounds the values the server meets (at most 38 digits, exponents bounded).
EXACT = decimal.Context(prec=400, rounding=decimal.ROUND_HALF_EVEN, Emax=999999, Emin=-999999)

_NUMBER = re.compile(r"\s*([+-])?(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:[eE]([+-]?\d{1,6}))?\s*\Z", re.ASCII)
_PREFIX = re.compile(r"\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?", re.ASCII)
_INT64 = (-(1 << 63), (1 << 63) - 1)


class Refused(ValueError):
    """A value that a DECIMAL column does not take; `code` is the database error."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


def _shown(v, limit=60):
    t = v if isinstance(v, str) else repr(v)
    t = t.encode("unicode_escape").decode("ascii")
    return t if len(t) <= limit else t[:limit] + "..."


def parse_text(t):
    """(unscaled integer, scale, written as an integer) of a number's text, or None. The scale is
    negative for an exponent that passes the fraction."""
    if t.isascii():     # the plain fixed-point text the columns keep: no exponent, no regular expression
        s = t.strip()
        body = s[1:] if s[:1] in ("+", "-") else s
        whole, dot, frac = body.partition(".")
        if (whole.isdigit() or (dot and not whole)) and (frac.isdigit() or (not frac and whole)):
            n = int(whole + frac)
            return (-n if s[0] == "-" else n), len(frac), not dot
    m = _NUMBER.match(t)
    if not m:
        return None
    sign, whole, frac, only_frac, exp = m.groups()
    frac = frac if frac is not None else (only_frac or "")
    n = int((whole or "") + frac or "0")
    scale = len(frac) - int(exp or 0)
    plain = frac == "" and only_frac is None and exp is None and "." not in t
    return (-n if sign == "-" else n), scale, plain


def exact(v):
    """(unscaled integer, scale) of an int, float, Decimal or number text; None when it is no
    number (a float counts by its shortest text, as it was meant)."""
    if isinstance(v, bool):
        return int(v), 0
    if isinstance(v, int):
        return v, 0
    if isinstance(v, float):
        if v != v or v in (float("inf"), float("-inf")):
            return None
        v = repr(v)
    elif isinstance(v, decimal.Decimal):
        if not v.is_finite():
            return None
        sign, digits, exp = v.as_tuple()
        n = int("".join(map(str, digits)) or "0")
        return (-n if sign else n), -exp
    elif isinstance(v, (bytes, bytearray)):
        v = bytes(v).decode("utf-8", "replace")
    elif not isinstance(v, str):
        return None
    x = parse_text(v)
    return None if x is None else x[:2]


def _digits(n):
    return len(str(abs(n)))


def rescale(n, scale, to):
    """n x 10**-scale as an unscaled integer of scale `to`, rounded half to even."""
    if to >= scale:
        return n * 10 ** (to - scale)
    cut = scale - to
    if cut > _digits(n) + 1:
        return 0
    unit = 10 ** cut
    q, r = divmod(abs(n), unit)
    if 2 * r > unit or (2 * r == unit and q % 2):
        q += 1
    return -q if n < 0 else q


def divide(n, d):
    """n / d rounded half to even (d > 0)."""
    q, r = divmod(abs(n), d)
    if 2 * r > d or (2 * r == d and q % 2):
        q += 1
    return -q if n < 0 else q


def text(n, scale):
    """The fixed-point text of the unscaled integer n at `scale` (digits before and after the point,
    "-" for a negative value): text(-5, 2) is "-0.05"."""
    if scale <= 0:
        return str(n * 10 ** -scale)
    digits = str(abs(n)).rjust(scale + 1, "0")
    return ("-" if n < 0 else "") + digits[:-scale] + "." + digits[-scale:]


def unscaled(v, precision, scale):
    """The value as the unscaled integer of DECIMAL(precision, scale). Raises Refused when it is no
    number (2620) or needs more than `precision` digits (2616)."""
    x = exact(v)
    if x is None:
        raise Refused(E_BAD_DATA, "%s: %s is not a number for DECIMAL(%d,%d)." % (BAD_TEXT, _shown(v), precision,
                                                                                     scale))
    n, s = x
    if n and _digits(n) + scale - s > precision + 1:
        raise overflow(v, precision, scale)
    u = rescale(n, s, scale)
    if _digits(u) > precision:
        raise overflow(v, precision, scale)
    return u


def overflow(v, precision, scale):
    return Refused(E_OVERFLOW, "%s: %s does not fit DECIMAL(%d,%d)." % (OVERFLOW_TEXT, _shown(v), precision, scale))


def fit(v, precision, scale):
    """The text a DECIMAL(precision, scale) column keeps for the value (see unscaled)."""
    return text(unscaled(v, precision, scale), scale)


# NUMBER: a decimal floating-point number of up to 40 significant digits whose magnitude lies
# from 1E-130 up to (not including) 1E126; NUMBER(p,s) is fixed-point, as DECIMAL(p,s) is, and
# within the same range.
NUMBER_DIGITS = 40
NUMBER_MIN_EXPONENT, NUMBER_MAX_EXPONENT = -130, 125


def number(v, precision=None, scale=None):
    """(unscaled integer, scale) of the value as a NUMBER column keeps it: rounded half to even to
    40 significant digits, or to `scale` fraction digits for NUMBER(precision, scale); trailing
    zeros folded into the scale, (0, 0) for zero. Raises Refused when it is no number (2620) or
    lies outside NUMBER's range or its precision (2616)."""
    decl = "NUMBER" if precision is None else "NUMBER(%d,%d)" % (precision, scale)
    x = exact(v)
    if x is None:
        raise Refused(E_BAD_DATA, "%s: %s is not a number for %s." % (BAD_TEXT, _shown(v), decl))
    n, s = x
    if n and precision is not None:
        if _digits(n) + scale - s > precision + 1:
            raise Refused(E_OVERFLOW, "%s: %s does not fit %s." % (OVERFLOW_TEXT, _shown(v), decl))
        n, s = rescale(n, s, scale), scale
        if _digits(n) > precision:
            raise Refused(E_OVERFLOW, "%s: %s does not fit %s." % (OVERFLOW_TEXT, _shown(v), decl))
    elif n:
        extra = _digits(n) - NUMBER_DIGITS
        if extra > 0:
            n, s = rescale(n, s, s - extra), s - extra
    if not n:
        return 0, 0
    while n % 10 == 0:
        n, s = n // 10, s - 1
    exponent = _digits(n) - 1 - s
    if not NUMBER_MIN_EXPONENT <= exponent <= NUMBER_MAX_EXPONENT:
        raise Refused(E_OVERFLOW, "%s: %s is outside the range of %s." % (OVERFLOW_TEXT, _shown(v), decl))
    return n, s


def code_of_message(msg):
    """The database error of a refusal reported through SQLite, or None."""
    if msg.startswith(OVERFLOW_TEXT + ":"):
        return E_OVERFLOW
    if msg.startswith(BAD_TEXT + ":"):
        return E_BAD_DATA
    return None


# ---------------------------------------------------------------- SQLite functions

def check(v, precision, scale):
    """The CHECK of a DECIMAL column: 1 for a null or a value that fits; raises Refused."""
    if v is not None:
        unscaled(v, int(precision), int(scale))
    return 1


def compare(a, b):
    """The QM_DECIMAL collation of two texts (str, or their UTF-8 bytes): numbers by value
    (1.5 = 1.50), before texts that are none, which compare by their bytes."""
    if a == b:
        return 0
    x, y = number_of(a), number_of(b)
    if x is None or y is None:
        if x is not None:
            return -1
        if y is not None:
            return 1
        return (a > b) - (a < b)
    return (x > y) - (x < y)


_NUMBERS = {}          # text -> its value (or None): a sort compares each value many times


def number_of(t):
    """The value of a number's text (str or UTF-8 bytes) as a Decimal, None when it is no number."""
    try:
        return _NUMBERS[t]
    except KeyError:
        pass
    x = parse_text(t.decode("utf-8", "replace") if isinstance(t, bytes) else t)
    v = None if x is None else decimal.Decimal(x[0]).scaleb(-x[1], EXACT)
    if len(_NUMBERS) >= 200000:
        _NUMBERS.clear()
    _NUMBERS[t] = v
    return v


class DecimalText(str):
    """The text of an exact sum or average: the answer's column is DECIMAL."""


class NumberText(DecimalText):
    """The text of a value cast to NUMBER: the answer's column is NUMBER."""


class NumberValue(decimal.Decimal):
    """A NUMBER answer of an expression (see NumberText)."""


NUMBER_CAST = "qm_number"


def cast_number(v, precision, scale):
    """qm_number: CAST(v AS NUMBER[(precision[,scale])]), exactly (None for NULL)."""
    if v is None:
        return None
    n, s = number(v, precision, scale if precision is not None else None)
    return NumberText(text(n, s))


def as_decimal(v):
    """qm_decimal: a number's text as a DECIMAL answer; anything else as it is."""
    if isinstance(v, str) and parse_text(v) is not None:
        return DecimalText(v)
    return v


class _Total:
    """What SUM and AVG gather: integers, exact decimals as (unscaled, scale), and whether any value
    was inexact (a double, or text that is no number: then the result is a double, as SQLite's)."""

    def __init__(self):
        self.count = 0
        self.ints = 0
        self.dec = None          # (unscaled sum, scale) of the decimal texts
        self.real = 0.0
        self.approx = False

    def step(self, v):
        if v is None:
            return
        self.count += 1
        if isinstance(v, int):
            self.ints += v
            return
        if isinstance(v, float):
            self.approx = True
            self.real += v
            return
        t = bytes(v).decode("utf-8", "replace") if isinstance(v, (bytes, bytearray)) else str(v)
        x = parse_text(t)
        if x is None:
            m = _PREFIX.match(t)
            self.approx = True
            self.real += float(m.group(0)) if m else 0.0
            return
        n, scale, plain = x
        if plain:
            self.ints += n
            return
        if not -400 <= scale <= 400:    # beyond any DECIMAL: summed as a double, not as a huge integer
            self.approx = True
            self.real += float(t)
            return
        if scale < 0:
            n, scale = n * 10 ** -scale, 0
        if self.dec is None:
            self.dec = (n, scale)
        else:
            m, s = self.dec
            top = max(s, scale)
            self.dec = (m * 10 ** (top - s) + n * 10 ** (top - scale), top)

    def exact_sum(self):
        """(unscaled, scale) of the sum of the integers and decimals."""
        m, s = self.dec
        return m + self.ints * 10 ** s, s

    def inexact(self):
        v = self.real + float(self.ints)
        if self.dec is not None:
            v += float(decimal.Decimal(self.dec[0]).scaleb(-self.dec[1], EXACT))
        return v


class Sum(_Total):
    def final(self):
        if not self.count:
            return None
        if self.approx:
            return self.inexact()
        if self.dec is not None:
            n, s = self.exact_sum()
            return DecimalText(text(n, s))
        if not _INT64[0] <= self.ints <= _INT64[1]:
            raise OverflowError("integer overflow")
        return self.ints


class Avg(_Total):
    """The average of decimals keeps their scale (the largest among them), rounded half to even;
    the average of integers is a double, as SQLite's."""

    def final(self):
        if not self.count:
            return None
        if self.approx or self.dec is None:
            return self.inexact() / self.count
        n, s = self.exact_sum()
        return DecimalText(text(divide(n, self.count), s))


def install(conn):
    """Registers the collation and the CHECK function on a connection of Python's sqlite3 module
    (the bulk modules' own connections to the server's database). A value refused by the CHECK
    fails it plainly there (those modules refuse such rows before)."""
    conn.create_collation(COLLATION, compare)

    def fits(v, p, s):
        try:
            return check(v, p, s)
        except Refused:
            return 0

    conn.create_function(CHECK_FUNCTION, 3, fits, deterministic=True)

    def cast(v, p, s):
        r = cast_number(v, p, s)
        return None if r is None else str(r)

    conn.create_function(NUMBER_CAST, 3, cast, deterministic=True)
    return conn


# ---------------------------------------------------------------- request text

_COLUMN_OF_CHECK = re.compile(r"%s\((.*?), [0-9]+, [0-9]+\)" % CHECK_FUNCTION)


def columns_in_schema(schema_texts):
    """The names (lower case, unquoted) of the DECIMAL columns declared in CREATE TABLE texts."""
    out = set()
    for t in schema_texts:
        for name in _COLUMN_OF_CHECK.findall(t or ""):
            if len(name) >= 2 and name[0] in "\"`[":
                name = name[1:-1].replace('""', '"') if name[0] == '"' else name[1:-1]
            out.add(name.lower())
    return out


_AGGREGATE_HINT = re.compile(r"\b(?:SUM|AVG|MIN|MAX)\s*\(", re.I)
_NAME = r'(?:"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|[A-Za-z_$][\w$]*)'
_AGGREGATE = re.compile(r"\b(SUM|AVG|MIN|MAX)\s*\(\s*((?:%s\s*\.\s*)?(%s))\s*\)" % (_NAME, _NAME), re.I)


def wants_exact_aggregates(core):
    return bool(_AGGREGATE_HINT.search(core))


def exact_aggregates(core, decimal_columns):
    """SUM(c) and AVG(c) of a column named as a DECIMAL column is (`decimal_columns`, see
    columns_in_schema) as the exact qm_sum(c) and qm_avg(c), and MIN(c) and MAX(c) as
    qm_decimal(MIN(c)) and qm_decimal(MAX(c)) (the column's collation picks the value; qm_decimal
    answers it as DECIMAL). A same-named column of another type gets the same answer from them,
    only computed in Python."""
    if not decimal_columns:
        return core

    def exact(m):
        name = m.group(3)
        if len(name) >= 2 and name[0] in "\"`[":
            name = name[1:-1].replace('""', '"') if name[0] == '"' else name[1:-1]
        if name.lower() not in decimal_columns:
            return m.group(0)
        kind = m.group(1).upper()
        if kind in ("MIN", "MAX"):
            return "%s(%s)" % (EXACT_VALUE, m.group(0))
        return "%s(%s)" % (EXACT_SUM if kind == "SUM" else EXACT_AVG, m.group(2))

    return _AGGREGATE.sub(exact, core)


_CREATE = re.compile(r"^\s*CREATE\s+(?:TEMP\w*\s+)?TABLE\s", re.I)
_AS_SELECT = re.compile(r"\bAS\b", re.I)
TABLE_CONSTRAINT = re.compile(r"^(CONSTRAINT|PRIMARY|UNIQUE|CHECK|FOREIGN)\b", re.I)
# A column's declaration: its name, then its type and the rest.
COLUMN = re.compile(r'^("(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|[^\s(,]+)\s+(.*)$', re.S)
_DECIMAL_TYPE = re.compile(r"^(?:DECIMAL|NUMERIC|DEC)\b\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?", re.I | re.ASCII)


def _past_quoted(t, i):
    """Index just past the quoted text or bracketed name that starts at `i`;
    `i` itself when none starts there; -1 when it is never closed."""
    ch = t[i]
    if ch in "'\"`":
        j = t.find(ch, i + 1)
        while j >= 0 and j + 1 < len(t) and t[j + 1] == ch:
            j = t.find(ch, j + 2)
        return j + 1 if j >= 0 else -1
    if ch == "[":
        j = t.find("]", i + 1)
        return j + 1 if j >= 0 else -1
    return i


def _close_paren(t, start):
    """Index of the parenthesis that closes the one at `start`, outside quotes; -1 when none."""
    depth, i, n = 0, start, len(t)
    while i < n:
        k = _past_quoted(t, i)
        if k != i:
            if k < 0:
                return -1
            i = k
            continue
        ch = t[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def _open_paren(t, start):
    """Index of the first "(" outside quotes from `start`; -1 when none."""
    i, n = start, len(t)
    while i < n:
        k = _past_quoted(t, i)
        if k != i:
            if k < 0:
                return -1
            i = k
            continue
        if t[i] == "(":
            return i
        i += 1
    return -1


def column_list(core, start):
    """The parentheses around the column list of a CREATE TABLE whose name ends before `start`
    (their positions); None for a table made AS SELECT, whose columns SQLite types itself, or
    one without a list."""
    open_at = _open_paren(core, start)
    if open_at < 0 or _AS_SELECT.search(core[start:open_at]):
        return None
    close_at = _close_paren(core, open_at)
    return (open_at, close_at) if close_at >= 0 else None


def rewrite_columns(core, start, split_items, rewrite):
    """`core` with each column of its CREATE TABLE column list (the table's name ending before
    `start`) replaced by rewrite(item), None keeping it; `core` itself when none changed.
    `split_items` splits the column list at top-level commas."""
    parens = column_list(core, start)
    if parens is None:
        return core
    open_at, close_at = parens
    items = split_items(core[open_at + 1:close_at])
    changed = False
    for i, item in enumerate(items):
        if TABLE_CONSTRAINT.match(item):
            continue
        new = rewrite(item)
        if new is not None:
            items[i] = new
            changed = True
    if not changed:
        return core
    return core[:open_at + 1] + ", ".join(items) + core[close_at:]


def _decimal_column(item):
    cm = COLUMN.match(item)
    if not cm:
        return None
    tm = _DECIMAL_TYPE.match(cm.group(2))
    if not tm:
        return None
    p = int(tm.group(1)) if tm.group(1) else 5
    s = int(tm.group(2)) if tm.group(2) else 0
    if not 1 <= p <= 38 or s > p:
        return None       # not a DECIMAL the server knows: left to fail or to be read as it is
    name = cm.group(1)
    return "%s DECIMAL TEXT(%d,%d) COLLATE %s CHECK (%s(%s, %d, %d))%s" % (
        name, p, s, COLLATION, CHECK_FUNCTION, name, p, s, cm.group(2)[tm.end():])


def declare_columns(core, split_items):
    """A CREATE TABLE whose DECIMAL, NUMERIC and DEC columns are declared as the server keeps them
    (see the module's text); other statements unchanged. `split_items` splits the column list at
    top-level commas."""
    m = _CREATE.match(core)
    return rewrite_columns(core, m.end(), split_items, _decimal_column) if m else core


_CAST = re.compile(r"CAST\s*\(", re.I)
_AS_NUMBER = re.compile(r"\s+AS\s+NUMBER\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*\Z", re.I | re.ASCII)


def number_casts(core):
    """CAST(x AS NUMBER[(p[,s])]) as qm_number(x, p, s): the exact value, where SQLite would make a
    double of it. Quoted texts and names stay as they are."""
    if "NUMBER" not in core.upper():
        return core
    out, i, n = [], 0, len(core)
    while i < n:
        k = _past_quoted(core, i)
        if k != i:
            if k < 0:
                out.append(core[i:])
                break
            out.append(core[i:k])
            i = k
            continue
        m = _CAST.match(core, i)
        if m and (i == 0 or not (core[i - 1].isalnum() or core[i - 1] in "_$")):
            close = _close_paren(core, m.end() - 1)
            a = _AS_NUMBER.search(core, m.end(), close) if close > 0 else None
            if a:
                p, s = a.group(1), a.group(2)
                out.append("%s(%s, %s, %s)" % (NUMBER_CAST, number_casts(core[m.end():a.start()]), p or "NULL",
                                               s or ("0" if p else "NULL")))
                i = close + 1
                continue
        out.append(core[i])
        i += 1
    return "".join(out)


_LONG_NUMBER = re.compile(r"(?<![\w.$])(\d+\.\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+)(?![\w.$])",
                          re.ASCII)
_REAL_DIGITS = 15


def _significant(lit):
    digits = re.sub(r"[eE].*$", "", lit).replace(".", "").strip("0")
    return len(digits)


def _quote_long_numbers(segment, found):
    """Numbers of more than 15 significant digits as text literals (with a sign that is a value's
    own: after "(", ",", "=" or the start); their texts are appended to `found`."""
    out, pos = [], 0
    for m in _LONG_NUMBER.finditer(segment):
        if _significant(m.group(1)) <= _REAL_DIGITS:
            continue
        start = m.start()
        sign = ""
        k = start - 1
        while k >= 0 and segment[k].isspace():
            k -= 1
        if k >= 0 and segment[k] in "+-":
            j = k - 1
            while j >= 0 and segment[j].isspace():
                j -= 1
            if j < 0 or segment[j] in "(,=":
                sign = "-" if segment[k] == "-" else ""
                start = k
        out.append(segment[pos:start])
        out.append("'%s%s'" % (sign, m.group(1)))
        found.append(sign + m.group(1))
        pos = m.end()
    out.append(segment[pos:])
    return "".join(out)


def quote_long_numbers(core, found=None):
    """A numeric literal that a double cannot hold (more than 15 significant digits) goes to SQLite as
    text, so that it reaches a DECIMAL column, or a comparison with one, exactly; SQLite turns the
    text into a number where it meets one. Quoted texts, names and comments stay as they are. The
    texts of the literals are appended to `found` when given (a column that answers one of them
    without a declared type is a DECIMAL, as the literal is)."""
    found = [] if found is None else found
    if not re.search(r"[0-9]{8}", core):
        return core
    out, i, n, seg = [], 0, len(core), 0
    while i < n:
        ch = core[i]
        if ch in "'\"`[" or core.startswith("--", i) or core.startswith("/*", i):
            out.append(_quote_long_numbers(core[seg:i], found))
            if ch == "[":
                j = core.find("]", i + 1)
                j = n if j < 0 else j + 1
            elif core.startswith("--", i):
                j = core.find("\n", i)
                j = n if j < 0 else j
            elif core.startswith("/*", i):
                j = core.find("*/", i + 2)
                j = n if j < 0 else j + 2
            else:
                j = i + 1
                while j < n:
                    if core[j] == ch:
                        if j + 1 < n and core[j + 1] == ch:
                            j += 2
                            continue
                        break
                    j += 1
                j = min(n, j + 1)
            out.append(core[i:j])
            i = seg = j
            continue
        i += 1
    out.append(_quote_long_numbers(core[seg:], found))
    return "".join(out)
