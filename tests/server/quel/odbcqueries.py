"""The ODBC layer's own queries: the current database, the user, the server's restricted words and
its language support mode. Each is answered as a one-column result of VARCHAR rows; the texts are
recognised with their comments removed, case-insensitively, and nothing else is matched here.

The restricted words come from the settings key "OdbcRestrictedWords" (a list; `--restricted-words`)
and the mode from "LanguageSupportMode" (`--language-support-mode`; the empty text answers no row)."""
import re

from . import datatypes as ty

DEFAULT_RESTRICTED_WORDS = ["ABORT", "ABSOLUTE", "ACCOUNT", "BT", "DATABASE", "ET", "SAMPLE", "SELECT", "ZONE"]
DEFAULT_LANGUAGE_SUPPORT_MODE = "Standard"

_QUERIES = [
    ("DATABASE", re.compile(r"^SELECT\s+DATABASE$", re.I)),
    ("USER", re.compile(r"^SELECT\s+USER$", re.I)),
    ("WORDS", re.compile(r"^SELECT\s+restricted_word\s+FROM\s+SYSLIB\.SQLRestrictedWords$", re.I)),
    ("MODE", re.compile(r"^SELECT\s+InfoData\s+FROM\s+SYX\.SYXInfo\s+WHERE\s+InfoKey\s*=\s*"
                        r"'LANGUAGE SUPPORT MODE'$", re.I)),
]


def _result(name, values):
    """(column, rows) of one VARCHAR column."""
    width = max([len(v.encode()) for v in values] + [128])
    return [ty.Column(name, ty.T_VARCHAR, width)], [[v] for v in values]


def answer(core: str, session):
    """(columns, rows) when `core` is one of the queries, else None."""
    for kind, rx in _QUERIES:
        if not rx.match(core):
            continue
        if kind == "DATABASE":
            return _result("Database", [session.database])
        if kind == "USER":
            return _result("User", [getattr(session, "user", "") or ""])
        if kind == "WORDS":
            words = session.settings.get("OdbcRestrictedWords", DEFAULT_RESTRICTED_WORDS)
            return _result("restricted_word", list(words))
        mode = session.settings.get("LanguageSupportMode", DEFAULT_LANGUAGE_SUPPORT_MODE)
        return _result("InfoData", [mode] if mode else [])
    return None
