"""A thin binding of the SQLite library that the sqlite3 module itself links to.

Used instead of the sqlite3 module because the server needs what that module
does not expose: the declared type of each result column, the column count of
a statement prepared but not run, interruption of a running statement, and
the tables each statement reads or writes (SQLite's authorizer).

Tables, not the database, are what the database locks: a session's open
transaction holds the tables it touched, while SQLite's one writer holds the
whole file. So that a bulk load can end beside another session's open work
on other tables, a connection keeps what its open transaction did (each
statement that changed something, with its values, and the tables it read or
wrote), and can step aside: suspend() rolls the transaction back, resume()
runs its statements again (see locks.py).
"""
import ctypes
import ctypes.util
import decimal
import sqlite3  # noqa: F401  (loads the same library into the process)
import threading
import time

from . import arithmetic
from . import columns
from . import decimals

_lib = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")

SQLITE_OK, SQLITE_ROW, SQLITE_DONE, SQLITE_INTERRUPT, SQLITE_MISUSE = 0, 100, 101, 9, 21
SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL = 1, 2, 3, 4, 5
SQLITE_TRANSIENT = ctypes.c_void_p(-1)

_db_p = ctypes.c_void_p
_st_p = ctypes.c_void_p


def _f(name, res, *args):
    fn = getattr(_lib, name)
    fn.restype, fn.argtypes = res, list(args)
    return fn


_open = _f("sqlite3_open_v2", ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(_db_p), ctypes.c_int, ctypes.c_char_p)
_close = _f("sqlite3_close_v2", ctypes.c_int, _db_p)
_errmsg = _f("sqlite3_errmsg", ctypes.c_char_p, _db_p)
_prepare = _f("sqlite3_prepare_v2", ctypes.c_int, _db_p, ctypes.c_char_p, ctypes.c_int,
              ctypes.POINTER(_st_p), ctypes.POINTER(ctypes.c_char_p))
_step = _f("sqlite3_step", ctypes.c_int, _st_p)
_finalize = _f("sqlite3_finalize", ctypes.c_int, _st_p)
_column_count = _f("sqlite3_column_count", ctypes.c_int, _st_p)
_column_name = _f("sqlite3_column_name", ctypes.c_char_p, _st_p, ctypes.c_int)
_column_decltype = _f("sqlite3_column_decltype", ctypes.c_char_p, _st_p, ctypes.c_int)
_column_type = _f("sqlite3_column_type", ctypes.c_int, _st_p, ctypes.c_int)
_column_int64 = _f("sqlite3_column_int64", ctypes.c_int64, _st_p, ctypes.c_int)
_column_double = _f("sqlite3_column_double", ctypes.c_double, _st_p, ctypes.c_int)
_column_blob = _f("sqlite3_column_blob", ctypes.c_void_p, _st_p, ctypes.c_int)
_column_bytes = _f("sqlite3_column_bytes", ctypes.c_int, _st_p, ctypes.c_int)
_column_text = _f("sqlite3_column_text", ctypes.c_void_p, _st_p, ctypes.c_int)
_bind_count = _f("sqlite3_bind_parameter_count", ctypes.c_int, _st_p)
_bind_null = _f("sqlite3_bind_null", ctypes.c_int, _st_p, ctypes.c_int)
_bind_int64 = _f("sqlite3_bind_int64", ctypes.c_int, _st_p, ctypes.c_int, ctypes.c_int64)
_bind_double = _f("sqlite3_bind_double", ctypes.c_int, _st_p, ctypes.c_int, ctypes.c_double)
_bind_text = _f("sqlite3_bind_text", ctypes.c_int, _st_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                ctypes.c_void_p)
_bind_blob = _f("sqlite3_bind_blob", ctypes.c_int, _st_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                ctypes.c_void_p)
_changes = _f("sqlite3_changes", ctypes.c_int, _db_p)
_interrupt = _f("sqlite3_interrupt", None, _db_p)
_busy_timeout = _f("sqlite3_busy_timeout", ctypes.c_int, _db_p, ctypes.c_int)
_autocommit = _f("sqlite3_get_autocommit", ctypes.c_int, _db_p)
_stmt_readonly = _f("sqlite3_stmt_readonly", ctypes.c_int, _st_p)
_reset = _f("sqlite3_reset", ctypes.c_int, _st_p)
_clear_bindings = _f("sqlite3_clear_bindings", ctypes.c_int, _st_p)
_txn_state = _f("sqlite3_txn_state", ctypes.c_int, _db_p, ctypes.c_char_p)
_AUTHORIZER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                               ctypes.c_char_p, ctypes.c_char_p)
_set_authorizer = _f("sqlite3_set_authorizer", ctypes.c_int, _db_p, _AUTHORIZER, ctypes.c_void_p)
SQLITE_BUSY = 5
SQLITE_TXN_NONE, SQLITE_TXN_WRITE = 0, 2
# The authorizer's actions that name a table the statement reads or changes (its first argument).
_TABLE_ACTIONS = frozenset({9, 18, 20, 23})    # DELETE, INSERT, READ, UPDATE
_CATALOGUE = frozenset({"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema",
                        "sqlite_sequence"})
# Statements that open, mark or go back in a transaction: kept with the changes (they change no table).
_TRANSACTION_WORDS = ("BEGIN", "SAVEPOINT", "RELEASE", "ROLLBACK")

SQLITE_OPEN_READWRITE, SQLITE_OPEN_CREATE, SQLITE_OPEN_FULLMUTEX = 0x2, 0x4, 0x10000

# ---------------------------------------------------------------- the server's own SQL functions
# (exact DECIMAL: see decimals.py), registered on every connection.

SQLITE_UTF8, SQLITE_DETERMINISTIC, SQLITE_INNOCUOUS = 1, 0x800, 0x200000
_XFUNC = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p))
_XFINAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_XCOMPARE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                             ctypes.c_void_p)
_create_function = _f("sqlite3_create_function_v2", ctypes.c_int, _db_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                      ctypes.c_void_p, _XFUNC, _XFUNC, _XFINAL, ctypes.c_void_p)
_create_collation = _f("sqlite3_create_collation_v2", ctypes.c_int, _db_p, ctypes.c_char_p, ctypes.c_int,
                       ctypes.c_void_p, _XCOMPARE, ctypes.c_void_p)
_value_type = _f("sqlite3_value_type", ctypes.c_int, ctypes.c_void_p)
_value_int64 = _f("sqlite3_value_int64", ctypes.c_int64, ctypes.c_void_p)
_value_double = _f("sqlite3_value_double", ctypes.c_double, ctypes.c_void_p)
_value_text = _f("sqlite3_value_text", ctypes.c_void_p, ctypes.c_void_p)
_value_blob = _f("sqlite3_value_blob", ctypes.c_void_p, ctypes.c_void_p)
_value_bytes = _f("sqlite3_value_bytes", ctypes.c_int, ctypes.c_void_p)
_result_null = _f("sqlite3_result_null", None, ctypes.c_void_p)
_result_int64 = _f("sqlite3_result_int64", None, ctypes.c_void_p, ctypes.c_int64)
_result_double = _f("sqlite3_result_double", None, ctypes.c_void_p, ctypes.c_double)
_result_text = _f("sqlite3_result_text", None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)
_result_error = _f("sqlite3_result_error", None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
_result_value = _f("sqlite3_result_value", None, ctypes.c_void_p, ctypes.c_void_p)
_aggregate_context = _f("sqlite3_aggregate_context", ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
_context_db = _f("sqlite3_context_db_handle", ctypes.c_void_p, ctypes.c_void_p)

_aggregates = {}        # aggregate context address -> decimals.Sum or decimals.Avg
_exact_results = {}     # database handle address -> texts of exact answers of its statement -> cast to NUMBER


def _value(v):
    t = _value_type(v)
    if t == SQLITE_NULL:
        return None
    if t == SQLITE_INTEGER:
        return _value_int64(v)
    if t == SQLITE_FLOAT:
        return _value_double(v)
    if t == SQLITE_TEXT:
        p = _value_text(v)
        return ctypes.string_at(p, _value_bytes(v)).decode("utf-8", "replace") if p else ""
    p = _value_blob(v)
    n = _value_bytes(v)
    return ctypes.string_at(p, n) if p and n else b""


def _error(ctx, text):
    b = text.encode("utf-8", "replace")
    _result_error(ctx, b, len(b))


def _result(ctx, r):
    if r is None:
        _result_null(ctx)
    elif isinstance(r, float):
        _result_double(ctx, r)
    elif isinstance(r, int) and -(1 << 63) <= r < (1 << 63):
        _result_int64(ctx, r)
    else:
        if isinstance(r, decimals.DecimalText):
            seen = _exact_results.get(_context_db(ctx))
            if seen is not None:
                seen[str(r)] = isinstance(r, decimals.NumberText)
        b = str(r).encode("utf-8")
        _result_text(ctx, b, len(b), SQLITE_TRANSIENT)


def _decimal_answer(ctx, f, argv):
    """The result of f over the function's three arguments, or its refusal as the statement's error."""
    try:
        _result(ctx, f(_value(argv[0]), _value(argv[1]), _value(argv[2])))
    except decimals.Refused as e:
        _error(ctx, e.text)
    except Exception as e:  # noqa: BLE001  (never into SQLite's stack)
        _error(ctx, "%s: %s" % (decimals.BAD_TEXT, e))


@_XFUNC
def _check(ctx, argc, argv):
    _decimal_answer(ctx, decimals.check, argv)


_databases = {}         # database handle address -> its Database (the session's mode for the column checks)


@_AUTHORIZER
def _authorize(user, action, arg1, arg2, schema, trigger):
    """Notes each table a statement being prepared reads or changes; allows everything."""
    try:
        if action in _TABLE_ACTIONS and arg1:
            db = _databases.get(user)
            if db is not None:
                name = arg1.decode("utf-8", "replace").lower()
                if name not in _CATALOGUE:
                    db._named.add(name)
    except Exception:  # noqa: BLE001  (never into SQLite's stack)
        pass
    return 0


@_XFUNC
def _column_fits(ctx, argc, argv):
    try:
        db = _databases.get(_context_db(ctx))
        _result(ctx, columns.check(_value(argv[0]), _value(argv[1]), db is None or db.cut_text))
    except columns.Refused as e:
        _error(ctx, e.text)
    except Exception as e:  # noqa: BLE001
        _error(ctx, "%s: %s" % (decimals.BAD_TEXT, e))


@_XFUNC
def _cuts_text(ctx, argc, argv):
    db = _databases.get(_context_db(ctx))
    _result_int64(ctx, 1 if db is None or db.cut_text else 0)


@_XFUNC
def _divisor(ctx, argc, argv):
    """Its argument as it is (type and all), unless it is a zero (arithmetic.py)."""
    try:
        arithmetic.divisor(_value(argv[0]))
        _result_value(ctx, argv[0])
    except arithmetic.Refused as e:
        _error(ctx, str(e))
    except Exception as e:  # noqa: BLE001
        _error(ctx, str(e))


@_XFUNC
def _cut_text(ctx, argc, argv):
    try:
        _result(ctx, columns.cut_text(_value(argv[0]), _value(argv[1])))
    except Exception as e:  # noqa: BLE001
        _error(ctx, str(e))


@_XFUNC
def _char_length(ctx, argc, argv):
    try:
        _result(ctx, columns.char_length(_value(argv[0])))
    except Exception as e:  # noqa: BLE001
        _error(ctx, str(e))


@_XFUNC
def _cast_number(ctx, argc, argv):
    _decimal_answer(ctx, decimals.cast_number, argv)


@_XFUNC
def _as_decimal(ctx, argc, argv):
    try:
        _result(ctx, decimals.as_decimal(_value(argv[0])))
    except Exception as e:  # noqa: BLE001
        _error(ctx, str(e))


def _step_of(kind):
    @_XFUNC
    def step(ctx, argc, argv):
        try:
            key = _aggregate_context(ctx, 8)
            if not key:
                return _error(ctx, "out of memory")
            total = _aggregates.get(key)
            if total is None:
                total = _aggregates[key] = kind()
            total.step(_value(argv[0]))
        except Exception as e:  # noqa: BLE001
            _error(ctx, str(e))
    return step


def _final_of(kind):
    @_XFINAL
    def final(ctx):
        try:
            key = _aggregate_context(ctx, 0)
            total = _aggregates.pop(key, None) if key else None
            _result(ctx, (total or kind()).final())
        except Exception as e:  # noqa: BLE001
            _error(ctx, str(e))
    return final


@_XCOMPARE
def _compare(arg, n1, p1, n2, p2):
    try:
        a = ctypes.string_at(p1, n1) if n1 > 0 else b""
        return decimals.compare(a, ctypes.string_at(p2, n2) if n2 > 0 else b"")
    except Exception:  # noqa: BLE001
        return 0


_SUM = (_step_of(decimals.Sum), _final_of(decimals.Sum))
_AVG = (_step_of(decimals.Avg), _final_of(decimals.Avg))


def _install(h):
    """The exact-DECIMAL collation, CHECK function and aggregates on one connection."""
    calls = [(decimals.CHECK_FUNCTION, 3, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _check, None, None),
             (decimals.EXACT_VALUE, 1, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _as_decimal, None, None),
             (decimals.NUMBER_CAST, 3, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _cast_number, None, None),
             (columns.CHECK_FUNCTION, 2, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _column_fits, None, None),
             (columns.CUT_FUNCTION, 0, SQLITE_INNOCUOUS, _cuts_text, None, None),
             (arithmetic.FUNCTION, 1, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _divisor, None, None),
             (columns.CUT_TEXT, 2, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _cut_text, None, None),
             (columns.LENGTH_FUNCTION, 1, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, _char_length, None, None),
             (decimals.EXACT_SUM, 1, SQLITE_INNOCUOUS, None) + _SUM,
             (decimals.EXACT_AVG, 1, SQLITE_INNOCUOUS, None) + _AVG]
    for name, n, flags, fn, step, final in calls:
        rc = _create_function(h, name.encode(), n, SQLITE_UTF8 | flags, None, fn or _XFUNC(), step or _XFUNC(),
                              final or _XFINAL(), None)
        if rc != SQLITE_OK:
            raise SqlError(rc, "cannot register %s" % name)
    rc = _create_collation(h, decimals.COLLATION.encode(), SQLITE_UTF8, None, _compare, None)
    if rc != SQLITE_OK:
        raise SqlError(rc, "cannot register the collation %s" % decimals.COLLATION)


class SqlError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


class Statement:
    """A prepared statement; every call holds its database's lock (see Database)."""

    def __init__(self, db, handle, sql="", tables=frozenset()):
        self.db, self.h = db, handle
        self._untyped = None      # columns without a declared type (where an exact sum may stand)
        self.sql, self.tables = sql, tables   # its text; the tables it reads or changes
        self.values = ()          # the values bound for this run
        self._running = False     # stepped, not yet done
        self._kept = (not _stmt_readonly(handle)) or sql.lstrip()[:9].upper().startswith(_TRANSACTION_WORDS)

    def _live(self):
        if not self.h or not self.db.h:
            raise SqlError(SQLITE_MISUSE, "the statement or its database is closed")

    def column_count(self):
        with self.db.lock:
            self._live()
            return _column_count(self.h)

    def columns(self):
        """[(name, declared type or '')]."""
        with self.db.lock:
            self._live()
            out = []
            for i in range(_column_count(self.h)):
                name = _column_name(self.h, i)
                decl = _column_decltype(self.h, i)
                out.append(((name or b"").decode("utf-8", "replace"), (decl or b"").decode("utf-8", "replace")))
            return out

    def param_count(self):
        with self.db.lock:
            self._live()
            return _bind_count(self.h)

    def readonly(self):
        with self.db.lock:
            self._live()
            return bool(_stmt_readonly(self.h))

    def bind(self, values):
        with self.db.lock:
            self._live()
            self._bind(values)
            self.values = tuple(values)

    def _bind(self, values):
        for i, v in enumerate(values, 1):
            if v is None:
                rc = _bind_null(self.h, i)
            elif isinstance(v, bool) or isinstance(v, int):
                if -(1 << 63) <= v < (1 << 63):
                    rc = _bind_int64(self.h, i, v)
                else:
                    b = str(v).encode()
                    rc = _bind_text(self.h, i, b, len(b), SQLITE_TRANSIENT)
            elif isinstance(v, float):
                if v != v:      # SQLite would keep it as NULL
                    raise SqlError(1, "%s: a NaN is no value of any column." % decimals.BAD_TEXT)
                rc = _bind_double(self.h, i, v)
            elif isinstance(v, (bytes, bytearray)):
                rc = _bind_blob(self.h, i, bytes(v), len(v), SQLITE_TRANSIENT)
            else:
                b = str(v).encode("utf-8")
                rc = _bind_text(self.h, i, b, len(b), SQLITE_TRANSIENT)
            if rc != SQLITE_OK:
                raise SqlError(rc, self.db.errmsg())

    def reset(self):
        """Ready to run again, its bindings cleared (whatever the last run ended in)."""
        with self.db.lock:
            self._live()
            _reset(self.h)
            _clear_bindings(self.h)
            self.values, self._running = (), False

    def step(self):
        """Next row as a list, or None when done."""
        with self.db.lock:
            self._live()
            return self._step()

    def _step(self):
        if not self._running:
            self._running = True
            self.db._statement_starts(self)
        rc = _step(self.h)
        if rc == SQLITE_DONE:
            self._running = False
            self.db._statement_ends(self, True)
            return None
        if rc != SQLITE_ROW:
            self._running = False
            self.db._statement_ends(self, False)
            raise SqlError(rc, self.db.errmsg())
        row = []
        if self._untyped is None:
            self._untyped = {i for i in range(_column_count(self.h)) if not _column_decltype(self.h, i)}
        exact = self.db.exact_results
        for i in range(_column_count(self.h)):
            t = _column_type(self.h, i)
            if t == SQLITE_NULL:
                row.append(None)
            elif t == SQLITE_INTEGER:
                row.append(_column_int64(self.h, i))
            elif t == SQLITE_FLOAT:
                row.append(_column_double(self.h, i))
            elif t == SQLITE_TEXT:
                p = _column_text(self.h, i)
                v = ctypes.string_at(p, _column_bytes(self.h, i)).decode("utf-8", "replace")
                if exact and i in self._untyped and v in exact:
                    # an exact SUM or AVG answered as DECIMAL, a value cast to NUMBER as NUMBER
                    v = decimals.NumberValue(v) if exact[v] else decimal.Decimal(v)
                row.append(v)
            else:
                p = _column_blob(self.h, i)
                n = _column_bytes(self.h, i)
                row.append(ctypes.string_at(p, n) if n else b"")
        return row

    def close(self):
        with self.db.lock:
            if self.h:
                # Finalized before the database closes (close() takes the same lock).
                _finalize(self.h)
                self.h = None


class Database:
    """One SQLite connection (one per session).

    Every use of the handle holds `lock`, so that a session's request thread
    and its connection's thread (which reads the transaction state for each
    answer, rolls back after an Abort or a lost line, and closes the session)
    never use it at once, and nothing uses it after close. Only interrupt(),
    whose purpose is to reach a statement that runs meanwhile, does not wait
    for `lock`: it and close() share `_life`, so it never reaches a closed
    handle."""

    BUSY_MS = 5000          # how long a statement waits for the database's lock

    def __init__(self, path: str):
        self.h = _db_p()
        rc = _open(path.encode(), ctypes.byref(self.h),
                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, None)
        if rc != SQLITE_OK:
            msg = _errmsg(self.h) if self.h else b"cannot open database"
            _close(self.h)
            raise SqlError(rc, msg.decode())
        _busy_timeout(self.h, self.BUSY_MS)
        try:
            _install(self.h)
        except SqlError:
            _close(self.h)
            raise
        self.exact_results = _exact_results[self.h.value] = {}
        self.cut_text = True            # a text too long for its column is cut (QUEL mode), else refused
        # What the open transaction did: its statements that changed something, with their values
        # (None: too many to keep, the transaction cannot step aside), and the tables it touched.
        self.redo = []
        self.touched = set()
        self._named = set()             # tables named by the statement being prepared (the authorizer)
        self._suspended = None          # the statements of a transaction that stepped aside
        _databases[self.h.value] = self
        _set_authorizer(self.h, _authorize, self.h.value)
        self.lock = threading.RLock()
        self._life = threading.Lock()

    def _live(self):
        if not self.h:
            raise SqlError(SQLITE_MISUSE, "the database is closed")

    def errmsg(self):
        with self.lock:
            if not self.h:
                return "the database is closed"
            return (_errmsg(self.h) or b"").decode("utf-8", "replace")

    def prepare(self, sql: str) -> Statement:
        """Prepare exactly one statement; trailing text other than blanks is an error."""
        with self.lock:
            self._live()
            return self._prepare(sql)

    def _prepare(self, sql: str) -> Statement:
        self.exact_results.clear()      # they stand for the statement being made
        data = sql.encode("utf-8")
        st, tail = _st_p(), ctypes.c_char_p()
        self._named = set()
        rc = _prepare(self.h, data, len(data), ctypes.byref(st), ctypes.byref(tail))
        if rc != SQLITE_OK:
            raise SqlError(rc, self.errmsg())
        if not st:
            raise SqlError(1, "empty statement")
        return Statement(self, st, sql, frozenset(self._named))

    # -- what the open transaction did (statements run with the lock held)
    REDO_LIMIT = 100000     # statements kept per transaction; a larger one cannot step aside

    def _statement_starts(self, st):
        if _autocommit(self.h):         # no transaction before it: the statement may begin one
            self.redo, self.touched = [], set()
        self.touched |= st.tables

    def _statement_ends(self, st, ok):
        if _autocommit(self.h):         # no transaction after it (ended, or never begun)
            self.redo, self.touched = [], set()
        elif ok and st._kept and self.redo is not None:
            if len(self.redo) < self.REDO_LIMIT:
                self.redo.append((st.sql, st.values))
            else:
                self.redo = None

    def execute(self, sql: str, params=()):
        with self.lock:
            st = self.prepare(sql)
            try:
                st.bind(params)
                rows = []
                while True:
                    r = st.step()
                    if r is None:
                        return rows
                    rows.append(r)
            finally:
                st.close()

    def changes(self):
        with self.lock:
            return _changes(self.h) if self.h else 0

    def in_transaction(self):
        with self.lock:
            return bool(self.h) and not _autocommit(self.h)

    def holds_locks(self):
        """The open transaction holds the database's shared or write lock (it read or wrote)."""
        with self.lock:
            return bool(self.h) and _txn_state(self.h, None) != SQLITE_TXN_NONE

    def holds_write(self):
        """The open transaction holds the database's write lock (it changed something)."""
        with self.lock:
            return bool(self.h) and _txn_state(self.h, None) == SQLITE_TXN_WRITE

    def touches(self, tables):
        """The open transaction read or changed one of the tables (lower-case names)."""
        with self.lock:
            return not self.touched.isdisjoint(tables)

    def suspend(self):
        """Rolls the open transaction back, keeping what resume() needs to put it back; False when
        it cannot be put back (nothing is done then). The caller holds `lock` until resume()."""
        with self.lock:
            if not self.h or self.redo is None or not self.redo or self._suspended is not None:
                return False
            redo = self.redo
            self.execute("ROLLBACK")
            self._suspended = redo
            return True

    def resume(self, deadline):
        """Runs the statements of the suspended transaction again, waiting for the database's lock
        until `deadline` (monotonic seconds); False when they could not all run (the transaction
        is rolled back then)."""
        with self.lock:
            redo, self._suspended = self._suspended, None
            if redo is None:
                return True
            _busy_timeout(self.h, 100)      # waits in short steps up to the deadline
            try:
                while True:
                    try:
                        for text, values in redo:
                            self.execute(text, values)
                        return True
                    except SqlError as e:
                        if self.h and not _autocommit(self.h):
                            try:
                                self.execute("ROLLBACK")
                            except SqlError:
                                pass
                        if e.code != SQLITE_BUSY or time.monotonic() >= deadline:
                            return False
                        time.sleep(0.02)
            finally:
                _busy_timeout(self.h, self.BUSY_MS)

    def interrupt(self):
        with self._life:
            if self.h:
                _interrupt(self.h)

    def close(self):
        with self.lock, self._life:
            if self.h:
                _exact_results.pop(self.h.value, None)
                _databases.pop(self.h.value, None)
                _close(self.h)
                self.h = None
