"""The configuration response: database configuration, gateway configuration
and authentication-mechanism parcels, every field settable per test.

Settings use the JSON keys of the driver's `Config` and `gtwConfig` records
(e.g. "DefaultTransactionSemantics", "MaxResponseSizeInBytes",
"ClientAttributesParcelSupport", "SecurityPolicy").
"""
import struct

from . import oids
from . import wire

LIMITS = ["MaxRequestSizeInBytes", "MaxResponseSizeInBytes", "MaxSPParameterCount", "MaxColumnsInGroupBy",
          "MaxColumnsInOrderBy", "MaxColumnsInSelect", "MaxColumnsInTable", "MaxObjectNameLengthInChars",
          "MaxTablesInSelect", "MaxUsingFieldCount", "MaxUsingDataSizeInBytes", "MaxByteLiteralLengthInChars",
          "MaxCharLiteralLengthInChars", "MaxDecimalPrecision", "MaxColumnDataSizeInBytes",
          "MaxVarcharLengthInChars", "MaxCharLengthInChars", "MaxGraphicLengthInChars",
          "MaxVargraphicLengthInChars", "MaxVarbyteSizeInBytes", "MaxByteSizeInBytes",
          "MaxParameterCountInRequest", "MaxTimeScale", "MaxTimestampScale", "MaxIntervalToSecondScale",
          "MaxDeferredByNameFileNameBytes", "MaxAvailableBytesInResponseRow", "MaxJsonByteCount",
          "MaxRequestTextByteCount", "MaxRecordCountInIteratedRequest"]
ITEM10 = ["AtomicUpsertSupport", "DMLArraySupport", "MergeIntoSupport", "OUTParamArgMarkerSupport",
          "LargeDecimalAndBigintSupport", "AGKRSupport", "QueryBandSupport", "FullANSIMergeSupport",
          "LoggingErrorsSupport", "ColumnCorrelationSupport", "TemporalSemanticsSupport",
          "QueryBandProxyUserSupport", "UserDefinedIndexSupport", "TrustedSQLRequestSupport",
          "MandatoryAccessControlSupport", "UserDefinedOperatorSupport", "XMLDataTypeAndXQuerySupport",
          "TemporalEnabledLevel", None, "PartitionLevelLockingSupport", "BooleanDataTypeSupport",
          "JSONDataTypeSupport", "SecureZonesSupport", "UnicodePassThroughSupport",
          "AvroDatasetDataTypeSupport", "CSVDatasetDataTypeSupport", "TransformGroupForType",
          "ODBCScalarFunctions", "OTFSupport", "VSDSupport"]
ITEM11 = ["MultipartParcelAndLOBSupport", "APHRequestSupport", "1MBExtendedResponseSupport",
          "SSRCursorPositioningSupport", "UDTSupport", None, "APHResponseSupport", "SIPResponseSupport",
          "IncreasedHashBucketsSupport", "SPDynamicResultSetsSupport", "MSRCursorPositioningSupport",
          "SIPRequestSupport", "StructSupport", "PeriodDataTypeSupport", "ElicitByNameSupport",
          "ClientAttributesParcelSupport", "FetchRowCountParcelSupport", "StatementIndependenceSupport",
          "RNPSupport", "ArrayDataTypeSupport", "RowDataTypeSupport", "RedriveSupport", "ControlDataSupport",
          "OverrideGeneratedValuesSupport", "NumberDataTypeSupport", "EnhancedStatementStatusSupport",
          "QMWMFailFastSupport", "PlexaClientAttributesSupport", "QMWMPlexaSupport",
          "PlexaStoredProcedureSupport", "SLOBClientToServerSupport", "SLOBServerToClientSupport",
          "PlexaCDCSupport"]
ITEM12 = ["LoadIdentityColumnSupport", "RushdrainNoSpoolSupport", "CheckWorkloadSupport",
          "TidefillXProtocolSupport", "MonitorPartitionAsyncAbort", "MultipleTransformSupport"]
EXTENDED_NAMES = ["ExtendedObjectNamesOnDisk", "ExtendedObjectNamesInViews", "ExtendedObjectNameProcessing",
                  "ExtendedObjectNamesInParcels"]

TEXT_KEYS = {"DefaultTransactionSemantics", "DefaultDateForm", "DefaultRowSize", "InDoubtSessionsExist",
             "PDEVersion", "DatabaseVersion", "QMGSSVersion", "IdentityProviderClientID",
             "IdentityProviderURL", "IdentityProviderOIDCScope", "Mechanisms", "DefaultMechanism"}


def defaults() -> dict:
    d = {
        "FirstSessionNumber": 1000, "FirstRequestNumber": 1, "MaxSessionCount": 600,
        "VProcs": [(16383, 1)], "AMPNumbers": [0, 1], "DefaultCharsetCode": 191,
        "Charsets": [("UTF8", 191), ("ASCII", 127)], "InDoubtSessionsExist": "N",
        "DefaultTransactionSemantics": "T", "ANSIDateTimeSupport": 1, "DefaultDateForm": "I",
        "DefaultRowSize": "L", "MaxMultiTSRSegmentCount": 64, "MaxMultiTSRSegmentSize": 65000,
        "MaxRowSizeInBytes": 1048500, "MaxLOBSizeInBytes": 2097088000, "SSOSupported": 1,
        "PDEVersion": "20.00.00.00", "DatabaseVersion": "20.00.00.01",
        "ExtendedObjectNamesOnDisk": 1, "ExtendedObjectNamesInViews": 1, "ExtendedObjectNameProcessing": 1,
        "ExtendedObjectNamesInParcels": 2,
        # gateway
        "SSOSupport": 1, "QMGSSVersion": "20.00.00.00", "UTF16Credentials": 0, "GatewayNodeId": 1,
        "RecoverableProtocol": 1, "ControlData": 1, "Redrive": 1, "SecurityPolicy": 0, "NegoMech": 0,
        "IdentityProviderClientID": "", "IdentityProviderURL": "", "IdentityProviderOIDCScope": "",
        "SupportsTLS": 1, "OffersLegacyPort": 1, "OffersHTTPSPort": 1,
        # parcels of the response
        "SendGtwConfig": 1, "SendAuthMech": 1, "Mechanisms": "QM2", "DefaultMechanism": "QM2",
        "CIBypass": 0,
    }
    for name in LIMITS:
        d[name] = 0
    d.update({"MaxRequestSizeInBytes": 7340032, "MaxResponseSizeInBytes": 7340032,
              "MaxColumnsInSelect": 2048, "MaxColumnsInTable": 2048, "MaxObjectNameLengthInChars": 128,
              "MaxUsingFieldCount": 2536, "MaxUsingDataSizeInBytes": 1048000, "MaxDecimalPrecision": 38,
              "MaxVarcharLengthInChars": 64000, "MaxCharLengthInChars": 64000, "MaxVarbyteSizeInBytes": 64000,
              "MaxByteSizeInBytes": 64000, "MaxParameterCountInRequest": 2536, "MaxTimeScale": 6,
              "MaxTimestampScale": 6, "MaxAvailableBytesInResponseRow": 1048000,
              "MaxRequestTextByteCount": 1048000, "MaxRecordCountInIteratedRequest": 16383})
    for name in ITEM10 + ITEM11 + ITEM12:
        if name:
            d[name] = 0
    d.update({"LargeDecimalAndBigintSupport": 1, "QueryBandSupport": 1, "UnicodePassThroughSupport": 1,
              "APHRequestSupport": 1, "1MBExtendedResponseSupport": 1, "APHResponseSupport": 1,
              "MultipartParcelAndLOBSupport": 1, "SIPResponseSupport": 1, "SIPRequestSupport": 1,
              "ClientAttributesParcelSupport": 1, "StatementIndependenceSupport": 1, "RNPSupport": 1,
              "RedriveSupport": 1, "ControlDataSupport": 1, "NumberDataTypeSupport": 1,
              "EnhancedStatementStatusSupport": 1, "PeriodDataTypeSupport": 1})
    return d


def set_field(cfg: dict, key: str, value: str):
    """Set one field from text (command line): numbers for numeric keys, text otherwise."""
    if key == "AMPCount":   # the AMP numbers 0 to N-1
        cfg["AMPNumbers"] = list(range(int(value, 0)))
        return
    if key not in cfg:
        raise KeyError("unknown configuration field %r" % key)
    if key in TEXT_KEYS:
        cfg[key] = value
    elif isinstance(cfg[key], list):
        raise KeyError("configuration field %r cannot be set from text" % key)
    else:
        cfg[key] = int(value, 0)


def _fixed_text(s: str, n: int) -> bytes:
    b = s.encode("utf-8")[:n]
    return b + b" " * (n - len(b))


def _item(ident: int, value: bytes) -> bytes:
    return struct.pack(">HH", ident, len(value)) + value


def config_resp_body(c: dict) -> bytes:
    out = bytearray(struct.pack(">IIHH", c["FirstSessionNumber"], c["FirstRequestNumber"],
                                c["MaxSessionCount"], len(c["VProcs"])))
    for num, state in c["VProcs"]:
        out += struct.pack(">HBB", num, state, 0)
    out += struct.pack(">H", len(c["AMPNumbers"]))
    for a in c["AMPNumbers"]:
        out += struct.pack(">H", a)
    out += struct.pack(">BBH", c["DefaultCharsetCode"], 0, len(c["Charsets"]))
    for name, code in c["Charsets"]:
        out += bytes([code, 0]) + _fixed_text(name, 30)
    out += c["InDoubtSessionsExist"].encode()[:1] or b"N"
    out += b"\x01"
    out += _item(1, c["DefaultTransactionSemantics"].encode()[:1])
    out += _item(6, bytes([c["ANSIDateTimeSupport"]]) + c["DefaultDateForm"].encode()[:1])
    it7 = c["DefaultRowSize"].encode()[:1] + b"\x00" + struct.pack(
        ">HIIQ", c["MaxMultiTSRSegmentCount"], c["MaxMultiTSRSegmentSize"], c["MaxRowSizeInBytes"],
        c["MaxLOBSizeInBytes"]) + b"".join(struct.pack(">I", c[k]) for k in LIMITS)
    out += _item(7, it7)
    out += _item(9, bytes([c["SSOSupported"]]))
    out += _item(10, bytes(c[k] if k else 0 for k in ITEM10))
    out += _item(11, bytes(c[k] if k else 0 for k in ITEM11))
    out += _item(12, bytes(c[k] for k in ITEM12))
    out += _item(13, _fixed_text(c["PDEVersion"], 30) + _fixed_text(c["DatabaseVersion"], 32))
    out += _item(14, bytes(c[k] for k in EXTENDED_NAMES))
    return bytes(out)


def _gitem(ident, value=b""):
    return struct.pack(">HH", ident, len(value) + 4) + value


def _text16(s):
    b = s.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def gtw_config_body(c: dict) -> bytes:
    ver = bytes(int(x) for x in c["QMGSSVersion"].split(".")[:4])
    out = bytearray(struct.pack(">I", 1))
    out += _gitem(1, bytes([c["SSOSupport"]])) + _gitem(2, ver)
    if c["UTF16Credentials"]:
        out += _gitem(3)
    out += _gitem(4, struct.pack(">H", c["GatewayNodeId"]))
    for ident, key in ((5, "RecoverableProtocol"), (6, "ControlData"), (7, "Redrive")):
        if c[key]:
            out += _gitem(ident)
    out += _gitem(10, bytes([c["SecurityPolicy"]])) + _gitem(12, bytes([c["NegoMech"]]))
    if c["IdentityProviderClientID"] or c["IdentityProviderURL"]:
        out += _gitem(15, _text16(c["IdentityProviderClientID"]) + _text16(c["IdentityProviderURL"]))
    if c["SupportsTLS"]:
        out += _gitem(16, bytes([c["OffersLegacyPort"], c["OffersHTTPSPort"]]))
    if c["IdentityProviderOIDCScope"]:
        out += _gitem(17, _text16(c["IdentityProviderOIDCScope"]))
    return bytes(out)


def auth_mech_body(mech: str, is_default: bool, ci_bypass: bool) -> bytes:
    content = oids.encode_content(oids.BY_NAME[mech])
    props = b""
    if is_default:
        props += struct.pack(">HHII", 16, 12, 1, 1)
    if ci_bypass:
        props += struct.pack(">HHII", 129, 12, 1, 1)
    return struct.pack(">II", 1 if props else 0, len(content)) + content + props


def config_response_parcels(c: dict, tls: bool):
    parcels = [wire.parcel(wire.PCLCONFIGRESP, config_resp_body(c))]
    if c["SendGtwConfig"]:
        parcels.append(wire.parcel(wire.PCLGTWCONFIG, gtw_config_body(c)))
    if c["SendAuthMech"]:
        for mech in [m.strip().upper() for m in c["Mechanisms"].split(",") if m.strip()]:
            parcels.append(wire.parcel(wire.PCLAUTHMECH, auth_mech_body(
                mech, mech == c["DefaultMechanism"].upper(), bool(c["CIBypass"]) and mech in ("QM2", "JWT"))))
    return parcels


def parse_client_config(body: bytes):
    """Items of a PCLCLIENTCONFIG body: {id: value}; ProtocolError when malformed."""
    r = wire.Reader(body)
    r.u32()
    items = {}
    while r.left() >= 4:
        ident, n = r.u16(), r.u16()
        items[ident] = r.take(n)
    if r.left():
        raise wire.ProtocolError("trailing bytes in client configuration")
    return items
