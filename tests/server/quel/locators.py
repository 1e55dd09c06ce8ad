"""Large-object locators. A request in large-object mode whose large-object selection option is
'L' receives the CLOB and BLOB columns of its results as locators, LOCATOR(CLOB) (424) and
LOCATOR(BLOB) (408): 16 opaque bytes each instead of the object. A later request of the same
session may bind such a locator as a parameter of a locator type (408, 424, 860, 884); it then
stands for the object itself, so that "SELECT ?" with a locator answers the object's value.

A session keeps its newest 100000 locators; an unknown or forgotten one fails the request."""
import collections
import itertools
import struct

LOCATOR_BLOB, LOCATOR_CLOB, LOCATOR_XML, LOCATOR_JSON = 408, 424, 860, 884
LOCATOR_TYPES = {LOCATOR_BLOB, LOCATOR_CLOB, LOCATOR_XML, LOCATOR_JSON}
LOCATOR_BYTES = 16
_MAGIC = b"QMLO"


class Locator:
    """A locator bound as a parameter (its bytes, as the client sent them)."""
    __slots__ = ("raw",)

    def __init__(self, raw: bytes):
        self.raw = bytes(raw)

    def __repr__(self):
        return "Locator(%s)" % self.raw.hex()


class UnknownLocator(Exception):
    pass


class Locators:
    """The locators one session has handed out."""

    def __init__(self, session_number: int, capacity: int = 100000):
        self.session_number = session_number & 0xFFFFFFFF
        self.capacity = capacity
        self.objects = collections.OrderedDict()
        self.counter = itertools.count(1)

    def issue(self, value) -> bytes:
        raw = _MAGIC + struct.pack(">IQ", self.session_number, next(self.counter))
        self.objects[raw] = value
        while len(self.objects) > self.capacity:
            self.objects.popitem(last=False)
        return raw

    def resolve(self, raw: bytes):
        try:
            return self.objects[bytes(raw)]
        except KeyError:
            raise UnknownLocator("no large object has the locator %s" % bytes(raw).hex()) from None


def wanted(opts) -> bool:
    """The request asks for locators: large-object mode with selection option 'L'."""
    return bool(opts.lob) and opts.lob_select == "L"


def as_locators(columns, rows, locators: Locators, column_type):
    """Columns and rows with every CLOB and BLOB column turned into locators."""
    which = [i for i, c in enumerate(columns) if getattr(c, "lob", None)]
    if not which:
        return columns, rows
    out_cols = list(columns)
    for i in which:
        c = columns[i]
        out_cols[i] = column_type(c.name, LOCATOR_CLOB if c.lob == "C" else LOCATOR_BLOB, LOCATOR_BYTES)
    out_rows = []
    for r in rows:
        r = list(r)
        for i in which:
            if r[i] is not None:
                r[i] = locators.issue(r[i])
        out_rows.append(r)
    return out_cols, out_rows
