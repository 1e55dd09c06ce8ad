"""Sink mode for the bind-path benchmark: a single INSERT statement that carries data parcels is
answered at once, one success per data row, as an iterated request is. The rows are counted, not
stored; only the first and the last are decoded, so that a malformed batch is still refused."""
from . import sql
from . import datatypes as ty


def matches(text: str) -> bool:
    stmts = [s for s in sql.split_statements(text) if sql.strip_comments(s)]
    return len(stmts) == 1 and sql.classify(stmts[0])[0] == "SQL" and \
        sql.activity_of(sql.strip_comments(stmts[0])) == sql.A_INSERT


class Sink:
    """The data parcels of one request."""

    def __init__(self):
        self.count, self.first, self.last = 0, None, None

    def add(self, body: bytes):
        if self.first is None:
            self.first = body
        self.last = body
        self.count += 1

    def check(self, params):
        """Decodes the first and the last row (raises wire.ProtocolError or ty.EncodeError)."""
        for body in {id(b): b for b in (self.first, self.last) if b is not None}.values():
            ty.decode_bind_row(params, body)

    def parcels(self, opts, settings, database):
        results = [sql.Result(sql.A_INSERT, 1) for _ in range(max(self.count, 1))]
        return sql.response_parcels(results, opts, settings, database)
