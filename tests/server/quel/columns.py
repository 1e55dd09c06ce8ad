"""Column checks: a value that its column cannot hold is refused where it is written (INSERT,
UPDATE, INSERT ... SELECT), as the database refuses it, so that no row is stored that a SELECT of
it could not read back.

SQLite takes any value in any column. The server therefore declares each typed column of a CREATE
TABLE with CHECK (<fast test> OR qm_column_fits(column, 'type')): the fast test, in SQL, passes
the values that plainly fit (an integer in the range of its integer column, a canonical date), and
qm_column_fits (in Python, run only for the others) passes what encode_value can send for the column
and refuses the rest with the database's error:

  2620  text that is no number, a NaN, or a number with a fraction for an integer column; bytes
        that are no UTF-8 text for a character column; anything else the column's type cannot hold
  2616  a number out of its integer column's range, or an infinity there
  2665  no such date (1900-02-29, month 13), or a text that is no date
  2666  no such time or timestamp (hour 24, 2024-02-30 00:00:00), or a text that is none
  3996  a text longer than its VARCHAR, CHAR or CLOB (bytes longer than VARBYTE, BYTE or BLOB) in
        ANSI mode

The lengths of VARCHAR, CHAR and CLOB count characters as the database does, in UTF-16 units: a
character beyond U+FFFF takes two (datatypes.units); so do the functions that measure a text
(CHARACTER_LENGTH, CHAR_LENGTH, CHARACTERS and LENGTH become qm_char_length). A NUMBER column keeps
its values exactly, as
DECIMAL does (declared "NUMBER TEXT", compared by number), within NUMBER's range (decimals.number,
and decimals.number_casts for CAST(x AS NUMBER));
FLOAT takes a number's text as SQL writes one, no infinity or NaN. A timestamp assigned to a DATE
column is kept as its date, a date assigned to a TIMESTAMP column as its midnight: an AFTER INSERT
and an AFTER UPDATE trigger per such column convert what the CHECK let through.

Byte columns are declared to SQLite as "VARBYTE BLOB(n)" and "BYTE BLOB(n)", so that it keeps a
text given to them as it is (with the VARBYTE's NUMERIC affinity it would turn '00012' into 12); a
BLOB(n) keeps its declaration and is held to its n bytes as a VARBYTE(n) is.

In QUEL mode such a text is cut to the column's length instead: an AFTER INSERT and an AFTER
UPDATE trigger per such column cut what the CHECK let through (qm_cuts_text tells the session's
mode). DECIMAL columns have their own declaration (decimals.py). A NaN never reaches a column:
SQLite would store it as NULL, so the binding refuses it (sqlengine.py).
"""
import datetime
import functools
import re
import uuid

from . import datatypes as ty
from . import decimals

E_BAD_DATA = 2620
E_OVERFLOW = 2616
E_BAD_DATE = 2665
E_BAD_TIME = 2666
E_TRUNCATION = 3996

CHECK_FUNCTION = "qm_column_fits"
CUT_FUNCTION = "qm_cuts_text"
CUT_TEXT = "qm_cut_text"            # (text, n): its start of at most n UTF-16 units
LENGTH_FUNCTION = "qm_char_length"  # a text's UTF-16 units (the bytes of a byte string)

# The error texts begin with these, so that a refusal reported through SQLite gets its code back.
PREFIXES = [("The format or data contains a bad character", E_BAD_DATA),
            ("Numeric overflow occurred", E_OVERFLOW),
            ("Invalid date", E_BAD_DATE),
            ("Invalid time", E_BAD_TIME),
            ("Right truncation of string data", E_TRUNCATION)]


class Refused(ValueError):
    """A value the column does not take; `code` is the database error."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


def code_of_message(msg):
    """The database error of a refusal reported through SQLite, or None."""
    for prefix, code in PREFIXES:
        if msg.startswith(prefix + ":"):
            return code
    return None


def _refuse(code, what, v, decl):
    prefix = next(p for p, c in PREFIXES if c == code)
    t = v if isinstance(v, str) else repr(v)
    t = t.encode("unicode_escape").decode("ascii")
    t = t if len(t) <= 60 else t[:60] + "..."
    raise Refused(code, "%s: %s %s for %s." % (prefix, t, what, decl))


def _number_shape(decl):
    """(precision, scale) of a NUMBER(p[,s]) declaration; (None, None) for the floating NUMBER."""
    return ty.number_shape(_column(decl))


INTEGER_RANGES = {ty.T_BYTEINT: 1 << 7, ty.T_SMALLINT: 1 << 15, ty.T_INTEGER: 1 << 31, ty.T_BIGINT: 1 << 63}
_DATE = re.compile(r"\d{4}-\d{2}-\d{2}\Z", re.ASCII)


@functools.lru_cache(maxsize=256)
def _column(decl):
    return ty.column_from_decl("", decl)


def _date_ok(text):
    try:
        return _DATE.match(text) is not None and datetime.date.fromisoformat(text).year >= 1
    except ValueError:
        return False


def _time_ok(hour, minute, second, zone):
    if not (int(hour) <= 23 and int(minute) <= 59 and int(second) <= 59):
        return False
    if zone and zone != "Z":
        zh, zm = zone[1:].split(":")
        return int(zh) <= 14 and int(zm) <= 59
    return True


def check(v, decl, cut_text):
    """1 when the column declared `decl` takes v (or is not one this module checks); raises Refused
    otherwise. A text too long for its column passes when `cut_text` (the trigger cuts it)."""
    col = _column(decl)
    if v is None or col is None:
        return 1
    c = col.cooked
    if c in INTEGER_RANGES:
        if isinstance(v, float):
            if v != v:
                _refuse(E_BAD_DATA, "is not a number", v, decl)
            if v in (float("inf"), float("-inf")):
                _refuse(E_OVERFLOW, "is out of range", v, decl)
            if v != int(v):
                _refuse(E_BAD_DATA, "is not an integer", v, decl)
            n = int(v)
        elif isinstance(v, int):
            n = v
        else:
            x = decimals.exact(v) if isinstance(v, str) else None
            if x is None:
                _refuse(E_BAD_DATA, "is not a number", v, decl)
            unscaled, scale = x
            if scale > 0 and unscaled % 10 ** scale:
                _refuse(E_BAD_DATA, "is not an integer", v, decl)
            n = unscaled // 10 ** scale if scale > 0 else unscaled * 10 ** -scale
        limit = INTEGER_RANGES[c]
        if not -limit <= n < limit:
            _refuse(E_OVERFLOW, "is out of range", v, decl)
    elif c == ty.T_FLOAT:
        # A number's text as SQL writes one (no infinity, no NaN, no digit separators).
        if isinstance(v, (bytes, bytearray)) or (isinstance(v, str) and decimals.parse_text(v) is None):
            _refuse(E_BAD_DATA, "is not a number", v, decl)
        if (float(v) if isinstance(v, str) else v) in (float("inf"), float("-inf")):
            _refuse(E_OVERFLOW, "is out of range", v, decl)
    elif c == ty.T_NUMBER:
        if isinstance(v, (bytes, bytearray)):
            _refuse(E_BAD_DATA, "is not a number", v, decl)
        try:
            decimals.number(v, *_number_shape(decl))
        except decimals.Refused as e:
            raise Refused(e.code, e.text)
    elif c in (ty.T_DATE_INTEGER, ty.T_DATE_ANSI):
        if isinstance(v, int) and not isinstance(v, bool):
            n = v + 19000000
            ok = n > 0 and _date_ok("%04d-%02d-%02d" % (n // 10000, n // 100 % 100, n % 100))
        else:
            # A timestamp is assigned its date (a trigger of cut_triggers keeps that).
            m = ty._TS_RE.match(v.strip()) if isinstance(v, str) else None
            ok = isinstance(v, str) and (_date_ok(v.strip()) or (
                m is not None and not m.group(4) and _date_ok(m.group(1)) and _time_ok(*m.group(2).split(":"), None)))
        if not ok:
            _refuse(E_BAD_DATE, "is not a date", v, decl)
    elif c in (ty.T_TIME, ty.T_TIME_TZ):
        m = ty._TIME_RE.match(v.strip()) if isinstance(v, str) else None
        if not m or not _time_ok(m.group(1), m.group(2), m.group(3), m.group(5)):
            _refuse(E_BAD_TIME, "is not a time", v, decl)
    elif c in (ty.T_TIMESTAMP, ty.T_TIMESTAMP_TZ):
        # A date is assigned its midnight (a trigger of cut_triggers keeps that).
        m = ty._TS_RE.match(v.strip()) if isinstance(v, str) else None
        if not (m and _date_ok(m.group(1)) and _time_ok(*m.group(2).split(":"), m.group(4))) and not (
                isinstance(v, str) and _date_ok(v.strip())):
            _refuse(E_BAD_TIME, "is not a timestamp", v, decl)
    elif c in (ty.T_VARCHAR, ty.T_CHAR, ty.T_VARBYTE, ty.T_BYTE):
        if c in (ty.T_VARCHAR, ty.T_CHAR):
            if isinstance(v, (bytes, bytearray)):
                try:
                    v = bytes(v).decode("utf-8")
                except UnicodeDecodeError:
                    _refuse(E_BAD_DATA, "is no text", v, decl)
            n = ty.units(v if isinstance(v, str) else str(v))
        else:
            n = len(v) if isinstance(v, (str, bytes, bytearray)) else len(str(v))
        if n > col.chars and not cut_text:
            _refuse(E_TRUNCATION, "is longer than its column", v, decl)
    try:
        ty.encode_value(col, v)
    except (ty.EncodeError, ValueError, TypeError, OverflowError):
        _refuse(E_BAD_DATA, "cannot be held", v, decl)
    return 1


def char_length(v):
    """CHARACTER_LENGTH of a value: a text's UTF-16 units, a byte string's bytes, a number's text's."""
    if v is None:
        return None
    if isinstance(v, (bytes, bytearray)):
        return len(v)
    return ty.units(v if isinstance(v, str) else str(v))


def cut_text(v, n):
    """A text cut to n UTF-16 units; bytes (a character column's UTF-8 text) as such a text; a value
    of another kind as it is."""
    if isinstance(v, (bytes, bytearray)):
        v = bytes(v).decode("utf-8", "replace")
    return ty.cut_units(v, n) if isinstance(v, str) and isinstance(n, int) else v


def install(conn):
    """Registers the check and the cut on a connection of Python's sqlite3 module (the bulk modules'
    own connections to the server's database), where a refusal fails the CHECK plainly: those
    modules put such rows aside themselves. Texts are cut there, as in QUEL mode."""
    def fits(v, decl):
        try:
            return check(v, decl, True)
        except Refused:
            return 0

    conn.create_function(CHECK_FUNCTION, 2, fits, deterministic=True)
    conn.create_function(CUT_FUNCTION, 0, lambda: 1)
    conn.create_function(CUT_TEXT, 2, cut_text, deterministic=True)
    conn.create_function(LENGTH_FUNCTION, 1, char_length, deterministic=True)
    return conn


# ---------------------------------------------------------------- request text

_CREATE = re.compile(r"^\s*CREATE\s+(TEMP\w*\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?", re.I)
# The type at the front of a column's declaration (TIME(n) WITH TIME ZONE is already TIME WITH TIME
# ZONE(n) here: see sql.dialect).
_TYPE = re.compile(r"(BYTEINT|SMALLINT|BIGINT|INTEGER|INT|FLOAT|REAL|DOUBLE(?:\s+PRECISION)?|NUMBER|"
                   r"CHARACTER\s+VARYING|CHAR\s+VARYING|VARCHAR|CHARACTER|CHAR|CLOB|BLOB|VARBYTE|BYTE|DATE|"
                   r"TIMESTAMP\s+WITH\s+TIME\s+ZONE|TIME\s+WITH\s+TIME\s+ZONE|TIMESTAMP|TIME)\b"
                   r"\s*(\(\s*\d+\s*(?:,\s*\d+\s*)?\))?", re.I | re.ASCII)

TEXT_LIMIT = (ty.T_VARCHAR, ty.T_CHAR, ty.T_VARBYTE, ty.T_BYTE)


_MEASURE = re.compile(r"(CHARACTER_LENGTH|CHAR_LENGTH|CHARACTERS|LENGTH)\s*\(", re.I)


def measure_functions(core):
    """The functions that count a text's characters as qm_char_length, which counts them as the
    database does (SQLite's length counts code points). Quoted texts and names stay as they are."""
    if not _MEASURE.search(core):
        return core
    out, i, n = [], 0, len(core)
    while i < n:
        k = decimals._past_quoted(core, i)
        if k != i:
            out.append(core[i:] if k < 0 else core[i:k])
            if k < 0:
                break
            i = k
            continue
        m = _MEASURE.match(core, i)
        if m and (i == 0 or not (core[i - 1].isalnum() or core[i - 1] in "_$.")):
            out.append(LENGTH_FUNCTION + "(")
            i = m.end()
            continue
        out.append(core[i])
        i += 1
    return "".join(out)


def _fast_test(name, col):
    """SQL that is true for the values that plainly fit the column (the CHECK asks Python about
    the others)."""
    c = col.cooked
    if c in INTEGER_RANGES:
        limit = INTEGER_RANGES[c]
        if c == ty.T_BIGINT:
            return "typeof(%s) = 'integer'" % name
        return "(typeof(%s) = 'integer' AND %s BETWEEN %d AND %d)" % (name, name, -limit, limit - 1)
    if c == ty.T_FLOAT:
        return "(typeof(%s) IN ('integer', 'real') AND abs(%s) < 1e999)" % (name, name)
    if c == ty.T_NUMBER:
        precision, scale = ty.number_shape(col)
        whole = 38 if precision is None else precision - scale
        if whole <= 0:
            return None
        return "(typeof(%s) = 'text' AND length(%s) BETWEEN 1 AND %d AND %s NOT GLOB '*[^0-9]*')" % (
            name, name, whole, name)
    if c in (ty.T_DATE_INTEGER, ty.T_DATE_ANSI):
        return "(typeof(%s) = 'text' AND date(%s, '+0 days') IS %s AND %s >= '0001')" % (name, name, name, name)
    if c == ty.T_TIME:
        return "(typeof(%s) = 'text' AND time(%s, '+0 seconds') IS %s)" % (name, name, name)
    if c == ty.T_TIMESTAMP:
        whole = "substr(%s, 1, 19)" % name
        return ("(typeof(%s) = 'text' AND %s >= '0001' AND datetime(%s, '+0 seconds') IS %s AND (length(%s) = 19 "
                "OR (length(%s) BETWEEN 21 AND 28 AND substr(%s, 20, 1) = '.' AND NOT substr(%s, 21) GLOB "
                "'*[^0-9]*')))" % (name, name, whole, whole, name, name, name, name))
    if c in (ty.T_VARCHAR, ty.T_CHAR):
        # A text of at most n/2 characters, or of at most n UTF-8 bytes, takes at most n UTF-16 units.
        return "(typeof(%s) = 'text' AND (length(%s) * 2 <= %d OR length(CAST(%s AS BLOB)) <= %d))" % (
            name, name, col.chars, name, col.chars)
    if c in TEXT_LIMIT:
        return "(typeof(%s) IN ('blob', 'text') AND length(%s) <= %d)" % (name, name, col.chars)
    return None


def _checked(item):
    """(column name, canonical declaration, Column) of a column item this module checks, or None."""
    cm = decimals.COLUMN.match(item)
    if not cm:
        return None
    tm = _TYPE.match(cm.group(2))
    if not tm:
        return None
    decl = " ".join(tm.group(1).upper().split()) + (tm.group(2) or "").replace(" ", "")
    col = _column(decl)
    if col is None:
        return None
    if col.cooked in TEXT_LIMIT and not tm.group(2):
        return None     # no length of its own: nothing to hold it to
    return cm.group(1), decl, col


def _checked_column(item):
    found = _checked(item)
    if found is None:
        return None
    name, decl, col = found
    fast = _fast_test(name, col)
    if col.cooked == ty.T_NUMBER:
        # Declared "NUMBER TEXT": SQLite keeps the value's text as given (with NUMERIC affinity it
        # would be a double), compared by number (see decimals.py).
        tm = _TYPE.match(item[len(name):].lstrip())
        at = len(item) - len(item[len(name):].lstrip()) + tm.end()
        item = "%s TEXT%s COLLATE %s%s" % (item[:len(item) - len(item[len(name):].lstrip()) + tm.end(1)],
                                           tm.group(2) or "", decimals.COLLATION, item[at:])
    if col.cooked in (ty.T_VARBYTE, ty.T_BYTE) and col.lob is None:
        # Declared with "BLOB" in its type, SQLite keeps what it is given: a
        # text that looks like a number stays that text, not a number (a
        # BLOB column is so declared already).
        tm = _TYPE.match(item[len(name):].lstrip())
        at = len(item) - len(item[len(name):].lstrip()) + tm.end(1)
        item = item[:at] + " BLOB" + item[at:]
    return "%s CHECK (%s%s(%s, '%s'))" % (item, fast + " OR " if fast else "", CHECK_FUNCTION, name, decl)


def declare_checks(core, split_items):
    """A CREATE TABLE whose typed columns carry the CHECK of this module; other statements
    unchanged. `split_items` splits the column list at top-level commas."""
    m = _CREATE.match(core)
    return decimals.rewrite_columns(core, m.end(), split_items, _checked_column) if m else core


# What a column keeps of a value assigned to it that the CHECK let through as another type's: a
# timestamp's date in a DATE column, a date's midnight in a TIMESTAMP column (WHEN, SET).
_ASSIGNED = {ty.T_DATE_INTEGER: ("length(NEW.{0}) > 10", "substr({0}, 1, 10)"),
             ty.T_TIMESTAMP: ("length(NEW.{0}) = 10", "{0} || ' 00:00:00'"),
             ty.T_TIMESTAMP_TZ: ("length(NEW.{0}) = 10", "{0} || ' 00:00:00'")}


def cut_triggers(core, split_items):
    """The statements that make the triggers cutting a CREATE TABLE's texts too long for their
    columns (in QUEL mode; see the module's text), and those converting a date or timestamp
    assigned to a column of the other type; [] for another statement."""
    m = _CREATE.match(core)
    parens = decimals.column_list(core, m.end()) if m else None
    if parens is None:
        return []
    open_at, close_at = parens
    table = core[m.end():open_at].strip()
    if not table:
        return []
    temp = "TEMP " if m.group(1) else ""
    out = []
    for item in split_items(core[open_at + 1:close_at]):
        if decimals.TABLE_CONSTRAINT.match(item):
            continue
        found = _checked(item)
        if found is not None and found[2].cooked in _ASSIGNED:
            name = found[0]
            when, value = (t.format(name) for t in _ASSIGNED[found[2].cooked])
            for event in ("INSERT", "UPDATE OF %s" % name):
                out.append("CREATE %sTRIGGER \"qm_assign_%s\" AFTER %s ON %s FOR EACH ROW WHEN %s BEGIN UPDATE %s "
                           "SET %s = %s WHERE rowid = NEW.rowid; END"
                           % (temp, uuid.uuid4().hex, event, table, when, table, name, value))
            continue
        if found is None or found[2].cooked not in TEXT_LIMIT:
            continue
        name, _, col = found
        # A text is cut to its column's UTF-16 units: more than n characters are too many; more than
        # n/2 characters of more than n UTF-8 bytes may be (only those are counted in Python).
        if col.cooked in (ty.T_VARCHAR, ty.T_CHAR):
            when = ("(length(NEW.{0}) > {1} OR (length(NEW.{0}) * 2 > {1} AND length(CAST(NEW.{0} AS BLOB)) > {1} "
                    "AND {2}(NEW.{0}) > {1}))").format(name, col.chars, LENGTH_FUNCTION)
            cut = "%s(%s, %d)" % (CUT_TEXT, name, col.chars)
        else:
            when, cut = "length(NEW.%s) > %d" % (name, col.chars), "substr(%s, 1, %d)" % (name, col.chars)
        for event in ("INSERT", "UPDATE OF %s" % name):
            out.append("CREATE %sTRIGGER \"qm_cut_%s\" AFTER %s ON %s FOR EACH ROW WHEN %s AND %s() BEGIN UPDATE "
                       "%s SET %s = %s WHERE rowid = NEW.rowid; END"
                       % (temp, uuid.uuid4().hex, event, table, when, CUT_FUNCTION, table, name, cut))
    return out
