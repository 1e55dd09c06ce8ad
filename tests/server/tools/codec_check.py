"""Offline cross-check of request and response bytes with the simulated server's codec.

    codec_check.py decode-request FILE
        Reads one request message (header and parcels) and prints what the server's codec finds in it,
        one fact a line: the header, the options, the text, each parameter description, each row of
        bind values, the response size and the control-data block.

    codec_check.py encode-result FORM COLUMNS ROWS
        Prints, as hex, the parcels the server sends for a result: the metadata parcel(s) of FORM
        (datainfo, datainfox, prepinfo, prepinfox, sip) and one record parcel per row, one parcel a line.
        COLUMNS is a JSON list of [name, declared type]; ROWS a JSON list of rows (null for a null value,
        "b:HEX" for bytes).

Uses only the server's own modules (quel.wire, quel.datatypes, quel.sql); changes nothing.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from quel import wire  # noqa: E402
from quel import sql  # noqa: E402
from quel import datatypes as ty  # noqa: E402


def decode_request(path):
    with open(path, "rb") as f:
        msg = f.read()
    h = wire.parse_header(msg)
    print("header class=%d kind=%d request=%d body_len=%d actual_body=%d cd_len=%d"
          % (h.klass, h.kind, h.request, h.body_len, len(msg) - wire.HEADER_LEN, h.cd_len))
    parcels = wire.split_parcels(msg, wire.HEADER_LEN)
    print("flavors " + " ".join(str(p.flavor) for p in parcels))
    params = None
    cd = []
    in_cd = False
    for p in parcels:
        fl = p.flavor
        if fl == wire.PCLCONTROLDATASTART:
            in_cd = True
            cd.append((fl, p.length, struct.unpack(">I", p.body)[0]))
            continue
        if in_cd:
            cd.append((fl, p.length, struct.unpack(">I", p.body)[0] if fl == wire.PCLCONTROLDATAEND else None))
            if fl == wire.PCLCONTROLDATAEND:
                in_cd = False
            continue
        if fl == wire.PCLOPTIONS:
            o = sql.RequestOptions(p.body)
            print("options len=%d lob=%s rpo=%s want_sip=%s" % (len(p.body), o.lob, o.rpo, o.want_sip))
        elif fl in (wire.PCLINDICREQ, wire.PCLREQUEST):
            print("text " + p.body.decode("utf-8", "replace"))
        elif fl in (wire.PCLDATAINFO, wire.PCLDATAINFOX):
            params = ty.parse_data_info(fl, p.body)
        elif fl == wire.PCLSTATEMENTINFO:
            params = ty.parse_statement_info_params(p.body)
        elif fl in (wire.PCLINDICDATA, wire.PCLMULTIPARTINDICDATA):
            if params is None:
                print("error data parcel without description")
                continue
            if not getattr(decode_request, "printed", False):
                for q in params:
                    print("param raw=%d bytes=%d prec=%d scale=%d" % (q.raw, q.byte_count, q.precision, q.scale))
                decode_request.printed = True
            row = ty.decode_bind_row(params, p.body)
            print("row " + json.dumps([v.hex() if isinstance(v, bytes) else v for v in row]))
        elif fl in (wire.PCLBIGRESP, wire.PCLBIGKEEPRESP):
            print("resp flavor=%d limit=%d" % (fl, struct.unpack(">I", p.body)[0]))
        elif fl == wire.PCLRESP:
            print("resp flavor=%d limit=%d" % (fl, struct.unpack(">H", p.body)[0]))
    if cd:
        total = sum(x[1] for x in cd)
        print("control " + " ".join(str(x[0]) for x in cd) + " total=%d start=%d end=%d" % (total, cd[0][2], cd[-1][2]))


def _value(v):
    if isinstance(v, str) and v.startswith("b:"):
        return bytes.fromhex(v[2:])
    return v


def encode_result(form, columns, rows):
    cols = []
    for name, decl in columns:
        c = ty.column_from_decl(name, decl)
        if c is None:
            raise SystemExit("unknown declaration %r" % decl)
        cols.append(c)
    if form == "datainfo":
        out = [sql.data_info_parcel(cols)]
    elif form == "datainfox":
        out = [sql.data_info_parcel(cols, wide=True)]
    elif form == "prepinfo":
        out = [sql.prep_info_parcel(cols)]
    elif form == "prepinfox":
        out = [sql.prep_info_parcel(cols, wide=True)]
    elif form == "sip":
        out = sql.statement_info_parcels(cols, "DB")
    else:
        raise SystemExit("unknown form %r" % form)
    for r in rows:
        out.append(wire.parcel(wire.PCLRECORD, ty.encode_record(cols, [_value(v) for v in r])))
    for p in out:
        print(p.hex())


def main(argv):
    if len(argv) == 3 and argv[1] == "decode-request":
        decode_request(argv[2])
    elif len(argv) == 5 and argv[1] == "encode-result":
        encode_result(argv[2], json.loads(argv[3]), json.loads(argv[4]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
