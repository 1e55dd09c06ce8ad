"""Requests on SQLite: statement splitting, the driver's housekeeping
requests, transaction semantics of modes 'A' and 'T', and the response
parcels of each statement.
"""
import re
import struct
import threading

from . import arithmetic
from . import columns
from . import datatypes as ty
from . import decimals
from . import locators as locmod
from . import odbcqueries
from . import wire
from .sqlengine import SqlError

# Activity types.
A_SELECT, A_INSERT, A_UPDATE, A_DELETE, A_CREATE_TABLE, A_CREATE_VIEW = 1, 2, 3, 5, 6, 8
A_DROP_TABLE, A_DROP_VIEW, A_DROP_INDEX, A_CREATE_INDEX, A_DATABASE, A_BT, A_ET = 10, 11, 13, 17, 25, 26, 27
A_ABORT, A_NULL, A_ROLLBACK, A_HELP, A_COMMIT, A_ISOLATION = 28, 29, 38, 50, 90, 162

# Database error codes this server reports.
E_ABORTED = 3110            # "The transaction was aborted by the user."
E_USER_ABORT = 3514         # "User-generated transaction ABORT." (a warning for the driver)
E_NO_OBJECT = 3807
E_EXISTS = 3803
E_SYNTAX = 3706
E_DUPLICATE = 2801
E_BAD_DATA = 2620
E_TOO_MANY_ET = 3510
E_PARAMS = 3939
E_GENERIC = 5628
E_NOT_PROTECTED = 8051
E_NOT_SUPPORTED = 3707
E_DEADLOCK = 2631

# Failures after which the database rolls the whole transaction back in ANSI mode too (in QUEL mode
# every failure does): a deadlock and the other failures of SQLSTATE class 40, and a transaction
# aborted (by an Abort of the request, or by the application's own ROLLBACK or ABORT statement).
ROLLBACK_CODES = frozenset({2575, 2584, 2631, 2639, 2641, 2834, 2835, 2846, 2971, 3111, 3120, 3231, 3319, 3598,
                            3603, 3679, 3897, 6699, E_ABORTED, E_USER_ABORT})


def rolls_back(code, ansi):
    """Whether the database rolls the transaction back when a request fails with `code`."""
    return not ansi or code in ROLLBACK_CODES


def failure_flavor(rolled_back):
    """A failure parcel reports a request whose transaction the database rolled back; an error
    parcel (ANSI mode) one whose transaction goes on."""
    return wire.PCLFAILURE if rolled_back else wire.PCLERROR


class StatementFailure(Exception):
    def __init__(self, code, text, statement=0):
        super().__init__(text)
        self.code, self.text, self.statement = code, text, statement
        self.flavor = wire.PCLFAILURE   # an error parcel when the transaction goes on
        self.ended = False              # SqlSession.run ended the transaction as the mode says


_TRIGGER = re.compile(r"^\s*CREATE\s+(?:TEMP\w*\s+)?TRIGGER\b", re.I)
_ENDS_BODY = re.compile(r"\bEND\s*$", re.I)


def _inside_trigger_body(cur):
    """A CREATE TRIGGER whose body (BEGIN ... END) is not closed yet: its semicolons are its own."""
    text = strip_comments("".join(cur))
    return bool(_TRIGGER.match(text)) and not _ENDS_BODY.search(text)


def split_statements(text: str):
    """Statements of a request, split at semicolons outside quotes, comments and the body of a
    CREATE TRIGGER."""
    out, cur, i, n = [], [], 0, len(text)
    while i < n:
        ch = text[i]
        if ch in "'\"":
            j = i + 1
            while j < n:
                if text[j] == ch:
                    if j + 1 < n and text[j + 1] == ch:
                        j += 2
                        continue
                    break
                j += 1
            cur.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("--", i):
            j = i
            while j < n and text[j] not in "\r\n":
                j += 1
            cur.append(text[i:j])
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            cur.append(text[i:j])
            i = j
        elif ch == ";" and _inside_trigger_body(cur):
            cur.append(ch)
            i += 1
        elif ch == ";":
            out.append("".join(cur))
            cur = []
            i += 1
        else:
            cur.append(ch)
            i += 1
    out.append("".join(cur))
    return out


_COMMENT = re.compile(r"--[^\r\n]*|/\*.*?(\*/|$)", re.S)


def strip_comments(s: str) -> str:
    return _COMMENT.sub(" ", s).strip()


_PATTERNS = [
    ("BT", re.compile(r"^(BT|BEGIN\s+TRANSACTION)$", re.I)),
    ("ET", re.compile(r"^(ET|END\s+TRANSACTION)$", re.I)),
    ("COMMIT", re.compile(r"^COMMIT(\s+WORK)?$", re.I)),
    ("ROLLBACK", re.compile(r"^(ROLLBACK|ABORT)(\s+WORK)?$", re.I)),
    # ... with an abort message, a condition, or both: ROLLBACK [WORK] ['text'] [FROM ...] [WHERE ...]
    ("ABORT_IF", re.compile(r"^(ROLLBACK|ABORT)(?:\s+WORK)?(?:\s*'((?:[^']|'')*)')?(?:\s+FROM\s+(.+?))?"
                            r"(?:\s+WHERE\s+(.+))?$", re.I | re.S)),
    ("HELP_SESSION", re.compile(r"^HELP\s+SESSION$", re.I)),
    ("DATABASE", re.compile(r"^DATABASE\s+(.+)$", re.I | re.S)),
    ("ISOLATION", re.compile(r"^SET\s+SESSION\s+CHARACTERISTICS\s+AS\s+TRANSACTION\s+ISOLATION\s+LEVEL\s+(\w+)$",
                             re.I)),
    ("LSN", re.compile(r"\bFROM\s+SYX\.SessionInfoV\b", re.I)),
    ("SLEEP", re.compile(r"^SLEEP\s+(\d+(?:\.\d+)?)$", re.I)),
    ("WARN", re.compile(r"^QM_WARN\s+(\d+)\s*(.*)$", re.I | re.S)),
    ("ERROR", re.compile(r"^QM_ERROR\s+(\d+)\s*(.*)$", re.I | re.S)),
]

# The statements of the session and the transaction that a prepare describes by their activity
# alone (ROLLBACK and ABORT by the word they begin with).
_PREPARED_ALONE = {"BT": A_BT, "ET": A_ET, "COMMIT": A_COMMIT, "ROLLBACK": A_ROLLBACK, "ABORT_IF": A_ROLLBACK,
                   "DATABASE": A_DATABASE, "ISOLATION": A_ISOLATION, "SLEEP": A_NULL}

_ACTIVITY = [(re.compile(r"^(SELECT|WITH|VALUES|SEL)\b", re.I), A_SELECT),
             (re.compile(r"^INSERT\b", re.I), A_INSERT), (re.compile(r"^UPDATE\b", re.I), A_UPDATE),
             (re.compile(r"^DELETE\b", re.I), A_DELETE),
             (re.compile(r"^CREATE\s+(TEMP\w*\s+)?TABLE\b", re.I), A_CREATE_TABLE),
             (re.compile(r"^CREATE\s+VIEW\b", re.I), A_CREATE_VIEW), (re.compile(r"^DROP\s+TABLE\b", re.I), A_DROP_TABLE),
             (re.compile(r"^DROP\s+VIEW\b", re.I), A_DROP_VIEW), (re.compile(r"^DROP\s+INDEX\b", re.I), A_DROP_INDEX),
             (re.compile(r"^CREATE\s+(UNIQUE\s+)?INDEX\b", re.I), A_CREATE_INDEX)]


def classify(stmt: str):
    core = strip_comments(stmt)
    for name, rx in _PATTERNS:
        m = rx.search(core)
        if m:
            return name, m, core
    return "SQL", None, core


_TZ_TYPE = re.compile(r"\b(TIME|TIMESTAMP)\s*\(\s*(\d+)\s*\)\s*WITH\s+TIME\s+ZONE\b", re.I)


def _time_zone_types(core):
    """"TIME(n) WITH TIME ZONE" written "TIME WITH TIME ZONE(n)", as SQLite reads a type."""
    return _TZ_TYPE.sub(lambda m: "%s WITH TIME ZONE(%s)" % (m.group(1), m.group(2)), core)


def dialect(core: str, long_numbers=None) -> str:
    """The few rewrites SQLite needs: "TIME(n) WITH TIME ZONE" becomes "TIME WITH TIME ZONE(n)";
    DECIMAL columns are declared to keep their values exact, numbers that a double cannot hold
    are given as text (see decimals.py; their texts are appended to `long_numbers`), the
    functions that count a text's characters count UTF-16 units (columns.measure_functions),
    and divisors are checked for zero (arithmetic.py)."""
    core = columns.declare_checks(_time_zone_types(decimals.number_casts(columns.measure_functions(core))),
                                  split_top_level)
    core = decimals.quote_long_numbers(decimals.declare_columns(core, split_top_level), long_numbers)
    return arithmetic.guard_divisors(core)      # a division by zero is refused, not NULL


def activity_of(core: str) -> int:
    for rx, a in _ACTIVITY:
        if rx.search(core):
            return a
    return A_NULL


_RAISED = re.compile(r"^QM_ERROR\s+(\d+)\s*(.*)$", re.S)


def map_sqlite_error(e: SqlError):
    t = e.text
    code = decimals.code_of_message(t) or columns.code_of_message(t) or arithmetic.code_of_message(t)
    if code is not None:        # a value refused by its column
        return code, t
    m = _RAISED.match(t)
    if m:                       # a trigger's RAISE(ABORT, 'QM_ERROR code text'): that failure
        return int(m.group(1)), m.group(2).strip()
    m = re.match(r"no such table: (?:\w+\.)?(\S+)", t)
    if m:
        return E_NO_OBJECT, "Object '%s' does not exist." % m.group(1)
    m = re.match(r"table (\S+) already exists", t)
    if m:
        return E_EXISTS, "Table '%s' already exists." % m.group(1)
    if "UNIQUE constraint failed" in t or "PRIMARY KEY" in t:
        return E_DUPLICATE, "Duplicate unique prime key error in %s." % t.split(":")[-1].strip()
    if "syntax error" in t or "incomplete input" in t:
        return E_SYNTAX, "Syntax error: %s." % t
    if e.code == 9:
        return E_ABORTED, "The transaction was aborted by the user."
    if "no such column" in t:
        return 5628, "Column %s not found." % t.split(":")[-1].strip()
    return E_GENERIC, t


_NAME = r'(?:"(?:[^"]|"")*"|[A-Za-z_$][\w$]*)'
_INSERT_RX = re.compile(r'^INSERT\s+INTO\s+(%s(?:\s*\.\s*%s)?)\s*(?:\((.*?)\))?\s*VALUES\s*\((.*)\)\s*;?\s*$'
                        % (_NAME, _NAME), re.I | re.S)


_INSERT_VALUES = re.compile(r'^\s*INSERT\s+INTO\s+(%s(?:\s*\.\s*%s)?)\s*(?:\((.*?)\))?\s*VALUES\s*(\(.*\))\s*;?\s*$'
                            % (_NAME, _NAME), re.I | re.S)
_NUMBER_LITERAL = re.compile(r"^[+-]?\s*(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$", re.ASCII)


def split_top_level(text: str):
    """Comma-separated items outside quotes and parentheses."""
    out, cur, depth, i, n = [], [], 0, 0, len(text)
    while i < n:
        ch = text[i]
        if ch in "'\"":
            j = i + 1
            while j < n:
                if text[j] == ch:
                    if j + 1 < n and text[j + 1] == ch:
                        j += 2
                        continue
                    break
                j += 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
            i += 1
            continue
        cur.append(ch)
        i += 1
    out.append("".join(cur).strip())
    return out


def unquote_name(name: str) -> str:
    name = name.strip()
    if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
        return name[1:-1].replace('""', '"')
    return name


def table_name_text(table: str) -> str:
    """The table of a qualified name, unquoted."""
    parts = re.findall(_NAME, table)
    return unquote_name(parts[-1]) if parts else table


def count_markers(expr: str) -> int:
    """Parameter markers in an expression, outside quotes."""
    n, i, size = 0, 0, len(expr)
    while i < size:
        ch = expr[i]
        if ch in "'\"":
            j = expr.find(ch, i + 1)
            i = size if j < 0 else j + 1
            continue
        if ch == "?":
            n += 1
        i += 1
    return n


def insert_target(core: str):
    """(table, listed column names or None, value expressions) of an INSERT ... VALUES, or None."""
    m = _INSERT_RX.match(core.strip())
    if not m:
        return None
    listed = [unquote_name(c) for c in split_top_level(m.group(2))] if m.group(2) is not None else None
    return m.group(1), listed, split_top_level(m.group(3))


class Result:
    """Outcome of one statement."""

    def __init__(self, activity, count=0, columns=None, rows=None, warning=(0, ""), params=()):
        self.activity, self.count = activity, count
        self.columns, self.rows = columns or [], rows or []
        self.warning, self.params = warning, params


class RequestOptions:
    def __init__(self, body: bytes = b""):
        b = body + bytes(22)
        self.lob = b[0:1] == b"M"
        self.rpo = chr(b[1]) if b[1] else "B"
        self.lob_select = chr(b[2]) if b[2] else "I"
        self.want_sip = b[5:6] == b"Y"
        self.independence = b[14:15] == b"Y"


def read_request(parcels, take_data=None):
    """What the parcels of a Start carry: (options, request text as bytes or None, parameter
    description, bind rows). The text comes in a request parcel (with or without indicators), or is
    the empty text of a run-startup parcel; the parameters are described by data information (short
    or extended) or by statement information; every data parcel after the text (with indicators,
    in multipart form, or plain) is one row of values. take_data(text, params, body) may keep a
    data parcel's body itself (True) instead of its decoded row. Raises wire.ProtocolError for
    parcels that do not hold together and ty.EncodeError for a value that cannot be read."""
    opts, text, params, rows = RequestOptions(), None, None, []
    for p in parcels:
        fl = p.flavor
        if fl == wire.PCLOPTIONS:
            opts = RequestOptions(p.body)
        elif fl in (wire.PCLINDICREQ, wire.PCLREQUEST):
            text = p.body
        elif fl == wire.PCLRUNSTARTUP:
            text = b""
        elif fl in (wire.PCLDATAINFO, wire.PCLDATAINFOX):
            params = ty.parse_data_info(fl, p.body)
        elif fl == wire.PCLSTATEMENTINFO:
            params = ty.parse_statement_info_params(p.body)
        elif fl in (wire.PCLINDICDATA, wire.PCLMULTIPARTINDICDATA, wire.PCLDATA) and text is not None:
            if params is None:
                raise wire.ProtocolError("data parcel without a parameter description")
            if take_data is not None and take_data(text, params, p.body):
                continue
            rows.append(ty.decode_bind_row(params, p.body))
    return opts, text, params, rows


def response_limit(parcels, default):
    """The largest answer a Start's response parcel asks for (default without one)."""
    limit = default
    for p in parcels:
        if p.flavor in (wire.PCLBIGRESP, wire.PCLBIGKEEPRESP) and len(p.body) >= 4:
            limit = struct.unpack(">I", p.body[:4])[0]
        elif p.flavor == wire.PCLRESP and len(p.body) >= 2:
            limit = struct.unpack(">H", p.body[:2])[0]
    return limit


class SqlSession:
    """The SQL side of one database session."""

    def __init__(self, db, settings, session_number, lsn, tmode="T"):
        self.db, self.settings = db, settings
        self.session_number, self.lsn, self.tmode = session_number, lsn, tmode
        self.bt_depth = 0
        self.isolation = "SR"
        self.abort_event = threading.Event()
        self.user = "user"         # the logged-on user, as HELP SESSION reports it
        self.database = self.user  # the default database: the user's own, until DATABASE names another
        self.locators = locmod.Locators(session_number)
        db.cut_text = tmode != "A"     # ANSI mode refuses a text too long for its column
        self.rushfill = None       # the bulk-load side of the session, when it is a bulk session
        self._prepared = None      # while an iterated request runs: its prepared statements by text

    # -- transaction helpers
    def in_transaction(self):
        return self.db.in_transaction()

    def open_transaction(self):
        """A transaction is open: the database's, or one begun by BT that has run nothing yet."""
        return self.bt_depth > 0 or self.db.in_transaction()

    def _begin(self):
        if not self.db.in_transaction():
            self.db.execute("BEGIN")

    def _commit(self):
        if self.db.in_transaction():
            self.db.execute("COMMIT")

    def _rollback(self):
        if self.db.in_transaction():
            self.db.execute("ROLLBACK")
        self.bt_depth = 0

    def refused(self, code):
        """A request failed before its statements ran (or outside them): the transaction is ended as
        the mode says (rolls_back); the flavor of the parcel that tells it."""
        rolled_back = rolls_back(code, self.tmode == "A")
        if rolled_back:
            self._rollback()
        return failure_flavor(rolled_back)

    # -- one request
    def run(self, text: str, rows_of_params, opts: RequestOptions, param_desc_count: int):
        """List of Result, or raise StatementFailure (after rolling back as the mode says)."""
        stmts = [s for s in split_statements(text) if strip_comments(s)]
        if not stmts:
            return [Result(A_NULL)]
        if rows_of_params and len(rows_of_params) > 1 and len(stmts) != 1:
            raise StatementFailure(E_PARAMS, "An iterated request must hold exactly one statement.", 1)
        ansi = self.tmode == "A"
        savepoint = False
        if ansi and not opts.rpo == "S":
            self._begin()
            self.db.execute("SAVEPOINT qm_request")
            savepoint = True
        elif not ansi and opts.rpo != "S" and self.bt_depth == 0:
            self._begin()
        results = []
        flat = rows_of_params[0] if rows_of_params else []
        pos = 0
        try:
            if rows_of_params and len(rows_of_params) > 1:
                results = self._iterate(stmts[0], rows_of_params, opts)
            else:
                for i, s in enumerate(stmts, 1):
                    if self.abort_event.is_set():
                        raise StatementFailure(E_ABORTED, "The transaction was aborted by the user.", i)
                    if i > 1 and opts.rpo != "S" and not self.db.in_transaction():
                        # A statement after a COMMIT, ET or ROLLBACK of the same request opens a new
                        # transaction: ANSI mode's own (a failure later undoes the request's work since
                        # that end alone), or QUEL mode's implicit one, committed when the request ends
                        # outside BT.
                        self._begin()
                        if ansi:
                            self.db.execute("SAVEPOINT qm_request")
                            savepoint = True
                    try:
                        res, used = self._statement(s, flat[pos:], opts, ansi)
                    except SqlError as e:
                        code, msg = map_sqlite_error(e)
                        if self.abort_event.is_set():
                            code, msg = E_ABORTED, "The transaction was aborted by the user."
                        raise StatementFailure(code, msg, i)
                    except ty.EncodeError as e:
                        raise StatementFailure(E_BAD_DATA, "The format or data contains a bad character: %s" % e, i)
                    except decimals.Refused as e:
                        raise StatementFailure(e.code, e.text, i)
                    except StatementFailure as f:
                        f.statement = f.statement or i
                        raise
                    pos += used
                    results.append(res)
                    if ansi and not self.db.in_transaction():
                        savepoint = False
                if flat and pos != len(flat):
                    raise StatementFailure(E_PARAMS, "The request has %d parameter values for %d markers."
                                           % (len(flat), pos), len(stmts))
        except StatementFailure as f:
            # In QUEL mode a failure rolls the transaction back. In ANSI mode a deadlock and the
            # other failures of class 40, an Abort ("The transaction was aborted") and the
            # application's ROLLBACK or ABORT do; any other failure undoes the request alone.
            rolled_back = rolls_back(f.code, ansi)
            if rolled_back:
                self._rollback()
            elif savepoint and self.db.in_transaction():
                self.db.execute("ROLLBACK TO qm_request")
                self.db.execute("RELEASE qm_request")
            f.flavor, f.ended = failure_flavor(rolled_back), True
            raise
        if ansi:
            if savepoint and self.db.in_transaction():
                self.db.execute("RELEASE qm_request")
        elif self.bt_depth == 0:
            self._commit()
        return results

    def _iterate(self, stmt, rows, opts):
        results = []
        kind, m, core = classify(stmt)
        if kind != "SQL":
            raise StatementFailure(E_PARAMS, "Only SQL statements can be iterated.", 1)
        try:
            decimal_insert = self._decimal_insert(core)
        except decimals.Refused as e:
            raise StatementFailure(e.code, e.text, 1)
        # The rows run one prepared statement, made once (its columns' checks
        # and triggers compiled once, not per row).
        self._prepared = {}
        try:
            for i, row in enumerate(rows, 1):
                try:
                    res, used = self._sql(core, row, opts, decimal_insert)
                    if used != len(row):
                        raise StatementFailure(E_PARAMS, "Row %d has %d values for %d markers." % (i, len(row), used),
                                               i)
                    results.append(res)
                except (SqlError, ty.EncodeError, decimals.Refused) as e:
                    code, msg = map_sqlite_error(e) if isinstance(e, SqlError) else \
                        (e.code, e.text) if isinstance(e, decimals.Refused) else (E_BAD_DATA, str(e))
                    # Statement independence keeps a row's failure to its row, unless it rolls the
                    # transaction back whatever the mode (a deadlock): that ends the request.
                    if not opts.independence or code in ROLLBACK_CODES:
                        raise StatementFailure(code, msg, i)
                    results.append(StatementFailure(code, msg, i))
        finally:
            for st, _ in self._prepared.values():
                st.close()
            self._prepared = None
        return results

    def _statement(self, stmt, params, opts, ansi):
        kind, m, core = classify(stmt)
        if opts.rpo == "S" and kind == "SQL":
            return self._prepare_only(core), 0
        if opts.rpo == "S" and kind in _PREPARED_ALONE:
            return self._prepare_statement(kind, m, ansi), 0
        if kind == "SQL":
            if self.rushfill is not None:
                res = self.rushfill.answer(core, self, opts)
                if res is not None:
                    return res, 0
            internal = odbcqueries.answer(core, self)
            if internal is not None:
                cols, rows = internal
                return Result(A_SELECT, len(rows), cols, rows), 0
            return self._sql(core, params, opts)
        if kind == "BT":
            if ansi:
                raise StatementFailure(E_SYNTAX, "BT is not valid in ANSI mode.")
            self._begin()
            self.bt_depth += 1
            return Result(A_BT), 0
        if kind in ("ET", "COMMIT"):
            if ansi and kind == "ET":
                raise StatementFailure(E_SYNTAX, "ET is not valid in ANSI mode.")
            if ansi:
                self._commit()
                return Result(A_COMMIT), 0
            if self.bt_depth == 0 and kind == "ET":
                raise StatementFailure(E_TOO_MANY_ET, "Too many END TRANSACTION statements.")
            self.bt_depth = max(0, self.bt_depth - 1)
            if self.bt_depth == 0:
                self._commit()
            return Result(A_ET if kind == "ET" else A_COMMIT), 0
        if kind == "ROLLBACK":
            if ansi:
                self._rollback()
                return Result(A_ROLLBACK), 0
            raise StatementFailure(E_USER_ABORT, "User-generated transaction ABORT.")
        if kind == "ABORT_IF":
            # With its own text or a condition: when the condition holds (or there is none), the
            # transaction is rolled back and the request fails with 3514 (the abort's text, if
            # any), in both modes; otherwise nothing happens (activity count 0).
            word, message, tables, condition = m.group(1).upper(), m.group(2), m.group(3), m.group(4)
            if tables is not None or condition is not None:
                query = "SELECT EXISTS (SELECT 1%s%s)" % (" FROM " + tables if tables is not None else "",
                                                          " WHERE " + condition if condition is not None else "")
                if not self.db.execute(dialect(query))[0][0]:
                    return Result(A_ABORT if word == "ABORT" else A_ROLLBACK), 0
            raise StatementFailure(E_USER_ABORT, message.replace("''", "'") if message
                                   else "User-generated transaction ABORT.")
        if kind == "HELP_SESSION":
            return self._help_session(), 0
        if kind == "DATABASE":
            name = m.group(1).strip()
            if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
                name = name[1:-1].replace('""', '"')
            self.database = name
            return Result(A_DATABASE), 0
        if kind == "ISOLATION":
            lvl = m.group(1).upper()
            if lvl not in ("RU", "SR", "READ", "SERIALIZABLE"):
                raise StatementFailure(E_SYNTAX, "Unknown isolation level %s." % lvl)
            self.isolation = lvl
            return Result(A_ISOLATION), 0
        if kind == "LSN":
            return Result(A_SELECT, 1, [ty.Column("LSN", ty.T_INTEGER, 4)], [[self.lsn]]), 0
        if kind == "SLEEP":
            if self.abort_event.wait(float(m.group(1))):
                raise StatementFailure(E_ABORTED, "The transaction was aborted by the user.")
            return Result(A_NULL), 0
        if kind == "WARN":
            return Result(A_NULL, warning=(int(m.group(1)), m.group(2).strip())), 0
        if kind == "ERROR":
            raise StatementFailure(int(m.group(1)), m.group(2).strip())
        raise StatementFailure(E_NOT_SUPPORTED, "Unsupported statement.")

    def _sql(self, core, params, opts, decimal_insert=None):
        """One SQL statement. `decimal_insert` is what _decimal_insert answers for it (worked out
        here when not given)."""
        text, decimal_markers = decimal_insert or self._decimal_insert(core)
        if decimals.wants_exact_aggregates(text):
            text = decimals.exact_aggregates(text, self._decimal_columns())
        made = self._prepared.get(text) if self._prepared is not None else None
        if made is not None:
            st, long_numbers = made
            st.reset()
        else:
            long_numbers = []
            st = self.db.prepare(dialect(text, long_numbers))
            if self._prepared is not None:
                self._prepared[text] = (st, long_numbers)
        self.db.exact_results.update(dict.fromkeys(long_numbers, False))     # answered as the DECIMAL they are
        try:
            n = st.param_count()
            if n > len(params):
                raise StatementFailure(E_PARAMS, "The statement has %d parameter markers and %d values."
                                       % (n, len(params)))
            values = list(params[:n])
            for i, v in enumerate(values):
                if isinstance(v, locmod.Locator):
                    try:
                        values[i] = self.locators.resolve(v.raw)
                    except locmod.UnknownLocator as e:
                        raise StatementFailure(E_BAD_DATA, "The format or data contains a bad character: %s" % e)
            for i, precision, scale in decimal_markers:
                if i < n and values[i] is not None:
                    values[i] = decimals.fit(values[i], precision, scale)   # the text the column keeps
            st.bind(values)
            rows = []
            while True:
                if self.abort_event.is_set():
                    raise StatementFailure(E_ABORTED, "The transaction was aborted by the user.")
                r = st.step()
                if r is None:
                    break
                rows.append(r)
            # Read once the statement has run: SQLite prepares it again at its
            # first step when another session changed the schema meanwhile
            # (a table dropped and made anew), and only then are the declared
            # types the table's.
            cols = st.columns()
        finally:
            if self._prepared is None:
                st.close()
        act = activity_of(core)
        if act == A_CREATE_TABLE:
            self._cut_triggers(core)
        if cols:
            columns = self._columns(cols, rows)
            if locmod.wanted(opts):
                columns, rows = locmod.as_locators(columns, rows, self.locators, ty.Column)
            for r in rows:  # encode early so a bad value fails the statement
                ty.encode_record(columns, r)
            return Result(act if act != A_NULL else A_SELECT, len(rows), columns, rows), n
        return Result(act, self.db.changes() if act in (A_INSERT, A_UPDATE, A_DELETE) else 0), n

    def _cut_triggers(self, core):
        """The triggers that cut the new table's texts too long for their columns (columns.py); a
        table they cannot be made for (a qualified name) goes without them."""
        for t in columns.cut_triggers(_time_zone_types(core), split_top_level):
            try:
                self.db.execute(t)
            except SqlError:
                pass

    def _columns(self, cols, rows):
        out = []
        for i, (name, decl) in enumerate(cols):
            c = ty.column_from_decl(name, decl, self.settings.get("DefaultDateForm", "I"))
            if c is None:
                c = ty.column_from_values(name, [r[i] for r in rows])
            out.append(c)
        return out

    def _prepare_statement(self, kind, m, ansi):
        """A prepare of a statement of the session or the transaction runs nothing: it opens,
        ends, rolls back, switches and waits for nothing and evaluates no condition; what the
        mode does not know is refused as its execution would be."""
        if ansi and kind in ("BT", "ET"):
            raise StatementFailure(E_SYNTAX, "%s is not valid in ANSI mode." % kind)
        if kind in ("ROLLBACK", "ABORT_IF"):
            return Result(A_ABORT if m.group(1).upper() == "ABORT" else A_ROLLBACK)
        if kind == "ISOLATION" and m.group(1).upper() not in ("RU", "SR", "READ", "SERIALIZABLE"):
            raise StatementFailure(E_SYNTAX, "Unknown isolation level %s." % m.group(1).upper())
        return Result(_PREPARED_ALONE[kind])

    def _prepare_only(self, core):
        st = self.db.prepare(dialect(core))
        try:
            columns = self._columns(st.columns(), [])
            n = st.param_count()
        finally:
            st.close()
        return Result(activity_of(core), 0, columns, [], params=self._parameter_columns(core, n))

    def _decimal_insert(self, core):
        """(statement text, markers) of an INSERT ... VALUES whose values for DECIMAL columns are
        stored at the column's scale (rounded half to even) and refused when too wide: a number
        written in the VALUES rows is replaced by the text the column keeps, and each marker that
        stands alone for such a column is listed as (marker index, precision, scale) so that its
        bind value is treated alike. Any other statement comes back as it is, without markers."""
        plain = (core, [])
        m = _INSERT_VALUES.match(core)
        if not m:
            return plain
        table_cols = self._table_columns(m.group(1))
        if not table_cols:
            return plain
        decls = {name.lower(): decl for name, decl in table_cols}
        listed = [unquote_name(c) for c in split_top_level(m.group(2))] if m.group(2) is not None else \
            [name for name, _ in table_cols]
        columns = [ty.column_from_decl("", decls.get(name.lower(), "")) for name in listed]
        if not any(c is not None and c.cooked == ty.T_DECIMAL for c in columns):
            return plain
        tuples = split_top_level(m.group(3))
        if not all(len(t) >= 2 and t[0] == "(" and t[-1] == ")" for t in tuples):
            return plain
        rows = [split_top_level(t[1:-1]) for t in tuples]
        markers, marker, changed = [], 0, False
        for values in rows:
            for i, expr in enumerate(values):
                k = count_markers(expr)
                c = columns[i] if i < len(columns) else None
                if c is not None and c.cooked == ty.T_DECIMAL:
                    if expr == "?":
                        markers.append((marker, c.precision, c.scale))
                    elif _NUMBER_LITERAL.match(expr):
                        values[i] = "'%s'" % decimals.fit(expr.replace(" ", ""), c.precision, c.scale)
                        changed = True
                marker += k
        if not changed:
            return core, markers
        return core[:m.start(3)] + ", ".join("(%s)" % ", ".join(v) for v in rows) + core[m.end(3):], markers

    def _decimal_columns(self):
        """The names of the DECIMAL columns of the database's tables (see decimals.py)."""
        like = "%" + decimals.CHECK_FUNCTION + "(%"
        rows = self.db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND sql LIKE ? UNION ALL "
                               "SELECT sql FROM sqlite_temp_master WHERE type = 'table' AND sql LIKE ?", (like, like))
        return decimals.columns_in_schema(r[0] for r in rows)

    def _table_columns(self, table):
        """(name, declared type) of each column of a table, or None when there is no such table."""
        try:
            st = self.db.prepare("SELECT * FROM %s" % table)
        except SqlError:
            return None
        try:
            return st.columns()
        finally:
            st.close()

    def _parameter_columns(self, core, n):
        """The description of each parameter marker of a prepared statement: for an INSERT, the
        column that receives the marker's value (named as the table names it), else an unnamed
        VARCHAR."""
        out = [ty.Column("", ty.T_VARCHAR, 64000) for _ in range(n)]
        target = insert_target(core)
        if target is None:
            return out
        table, listed, values = target
        table_cols = self._table_columns(table) or []
        by_name = {name.lower(): (name, decl) for name, decl in table_cols}
        if listed is None:
            listed = [name for name, _ in table_cols]
        marker = 0
        for i, expr in enumerate(values):
            for _ in range(count_markers(expr)):
                if marker >= n:
                    return out
                if i < len(listed):
                    name, decl = by_name.get(listed[i].lower(), (listed[i], ""))
                    c = ty.column_from_decl(name, decl, self.settings.get("DefaultDateForm", "I")) \
                        or ty.Column(name, ty.T_VARCHAR, 64000)
                    c.table = table_name_text(table)
                    out[marker] = c
                marker += 1
        return out

    def _help_session(self):
        names = ["Column%d" % i for i in range(125)]
        vals = [""] * 125
        for idx, (name, val) in {0: ("User Name", self.user), 1: ("Account Name", ""),
                                 2: ("Logon Date", ""), 3: ("Logon Time", ""),
                                 4: ("Current DataBase", self.database),
                                 43: ("Query Band", "=S> " + self.rushfill.query_band
                                      if self.rushfill is not None and self.rushfill.query_band else ""),
                                 74: ("Full Current DataBase", self.database),
                                 124: ("Unicode Pass Through", "S" if self.settings.get(
                                     "UnicodePassThroughSupport") else "")}.items():
            names[idx], vals[idx] = name, val
        cols = [ty.Column(n, ty.T_VARCHAR, 128) for n in names]
        return Result(A_HELP, 1, cols, [vals])


# ---------------------------------------------------------------- response parcels

def _fit16(text: str) -> bytes:
    """UTF-8 bytes of a text whose length goes in a 2-byte field: cut at a character boundary
    to 65,535 bytes, so that a long name or message never stops an answer."""
    b = text.encode("utf-8")
    if len(b) <= 0xFFFF:
        return b
    return b[:0xFFFF].decode("utf-8", "ignore").encode("utf-8")


def success_parcel(stmt, res: Result) -> bytes:
    code, msg = res.warning
    m = _fit16(msg)
    return wire.parcel(wire.PCLSUCCESS, struct.pack(">HIHHHH", stmt & 0xFFFF, res.count & 0xFFFFFFFF, code,
                                                    len(res.columns), res.activity, len(m)) + m)


def stmt_status_parcel(stmt, res: Result, status=0) -> bytes:
    code, msg = res.warning
    body = struct.pack(">BBHIHHQI4x", status, 1, 0, stmt, 0, res.activity, res.count, len(res.columns))
    if code or msg:
        m = msg.encode("utf-8")
        ext = struct.pack(">HHI", code, 0, len(m)) + m
        body += struct.pack(">HI", 1, len(ext)) + ext
    return wire.parcel(wire.PCLSTMTSTATUS, body)


def failure_parcel(code, text, stmt=1, flavor=wire.PCLFAILURE) -> bytes:
    m = _fit16(text)
    return wire.parcel(flavor, struct.pack(">HHHH", stmt & 0xFFFF, 0, code, len(m)) + m)


def _length_field(c: ty.Column, wide: bool) -> bytes:
    if c.cooked == ty.T_DECIMAL:
        return struct.pack(">II", c.precision, c.scale) if wide else bytes([c.precision, c.scale])
    return struct.pack(">Q", c.byte_count) if wide else struct.pack(">H", min(c.byte_count, 0xFFFF))


def _format(c: ty.Column) -> str:
    if c.cooked in (ty.T_VARCHAR, ty.T_CHAR, ty.T_VARBYTE, ty.T_BYTE):
        return "X(%d)" % c.chars
    if c.cooked == ty.T_DECIMAL:
        return "-(%d).9(%d)" % (max(1, c.precision - c.scale), c.scale) if c.scale else "-(%d)9" % c.precision
    if c.cooked in (ty.T_DATE_INTEGER, ty.T_DATE_ANSI):
        return "YYYY-MM-DD"
    return {ty.T_INTEGER: "-(10)9", ty.T_SMALLINT: "-(5)9", ty.T_BYTEINT: "-(3)9", ty.T_BIGINT: "-(19)9",
            ty.T_FLOAT: "-9.99999999999999E-999"}.get(c.cooked, "X(%d)" % c.byte_count)


def data_info_parcel(cols, wide=False) -> bytes:
    body = struct.pack(">I" if wide else ">H", len(cols))
    for c in cols:
        body += struct.pack(">H", c.raw) + _length_field(c, wide)
    return wire.parcel(wire.PCLDATAINFOX if wide else wire.PCLDATAINFO, body)


def _t16(s):
    b = _fit16(s)
    return struct.pack(">H", len(b)) + b


def prep_info_parcel(cols, wide=False) -> bytes:
    body = bytes(8) + struct.pack(">HH", 0, len(cols))
    for c in cols:
        body += struct.pack(">H", c.raw) + _length_field(c, wide)
        if wide:
            body += bytes([2 if c.cooked in (ty.T_VARCHAR, ty.T_CHAR) else 0, 0])
        body += _t16(c.name) + _t16(_format(c)) + _t16(c.name)
    return wire.parcel(wire.PCLPREPINFOX if wide else wire.PCLPREPINFO, body)


NAME_MAX_BYTES = 8192   # a statement-information item holds its column's name four times in 65,535 bytes


def _name(text: str) -> str:
    """A column name as statement information carries it: cut at a character boundary."""
    b = text.encode("utf-8")
    return text if len(b) <= NAME_MAX_BYTES else b[:NAME_MAX_BYTES].decode("utf-8", "ignore")


def _full_item(content, c: ty.Column, database, position, table="") -> bytes:
    yn = lambda f: b"Y" if f else b"N"  # noqa: E731
    database, table, name = _name(database), _name(table), _name(c.name)
    char = c.cooked in (ty.T_VARCHAR, ty.T_CHAR)
    numeric = c.cooked in (ty.T_INTEGER, ty.T_SMALLINT, ty.T_BYTEINT, ty.T_BIGINT, ty.T_FLOAT, ty.T_DECIMAL,
                           ty.T_NUMBER)
    body = (_t16(database) + _t16(table) + _t16(name) + struct.pack(">H", position) + _t16(name) +
            _t16(name) + _t16(_format(c)) + _t16("") + b"N" + b"N" + yn(c.nullable) + yn(c.nullable) +
            b"Y" + b"N" + struct.pack(">HH", c.raw, 0) + _t16("") + _t16("") +
            struct.pack(">QHHHB", c.byte_count, c.precision, 0, c.scale, 2 if char else 0) +
            struct.pack(">Q", c.chars if char else 0) + b"N" + yn(numeric) + b"N" + b"N" + b"N" + b"Y" +
            b"\x00" + struct.pack(">HB", 0, 0) + _t16("") + struct.pack(">HH", 0, 0))
    return struct.pack(">HHH", 1, content, len(body)) + body


def statement_info_parcels(cols, database, params=()):
    items = b""
    for i, p in enumerate(params):
        items += _full_item(1, p, database, i + 1, getattr(p, "table", ""))
    for i, c in enumerate(cols, 1):
        items += _full_item(2, c, database, i)
    items += struct.pack(">HHH", 4, 2, 0)
    return [wire.parcel(wire.PCLSTATEMENTINFO, items), wire.parcel(wire.PCLSTATEMENTINFOEND)]


def response_parcels(results, opts: RequestOptions, settings, database, status_fault=0):
    """Parcels of a whole successful response."""
    use_status = bool(settings.get("EnhancedStatementStatusSupport"))
    out = []
    for i, res in enumerate(results, 1):
        if isinstance(res, StatementFailure):
            out.append(failure_parcel(res.code, res.text, i, wire.PCLSTMTERROR))
            continue
        out.append(stmt_status_parcel(i, res, status_fault) if use_status or status_fault
                   else success_parcel(i, res))
        if res.columns or (opts.rpo == "S" and res.params):
            if opts.want_sip:
                out.extend(statement_info_parcels(res.columns, database, res.params if opts.rpo == "S" else ()))
            elif opts.rpo in ("B", "S"):
                out.append(prep_info_parcel(res.columns, opts.lob))
            else:
                out.append(data_info_parcel(res.columns, opts.lob))
            for r in res.rows:
                out.append(wire.parcel(wire.PCLRECORD, ty.encode_record(res.columns, r)))
        out.append(wire.parcel(wire.PCLENDSTATEMENT))
    out.append(wire.parcel(wire.PCLENDREQUEST))
    return out
