"""The acceptor's side of the system's GSS-API library (MIT libgssapi_krb5), through ctypes.

Only what a Kerberos acceptor needs: accept a security context with the default acceptor credential
(the keytab named by KRB5_KTNAME), name the initiator, wrap and unwrap messages, and the library's
status texts.  Records as RFC 2744 lays them out; no header of the library is read.
"""
import ctypes
import ctypes.util

OM_uint32 = ctypes.c_uint32

GSS_S_COMPLETE = 0
GSS_S_CONTINUE_NEEDED = 1
GSS_C_GSS_CODE, GSS_C_MECH_CODE = 1, 2


class OIDDesc(ctypes.Structure):
    _fields_ = [("length", OM_uint32), ("elements", ctypes.c_void_p)]


class BufferDesc(ctypes.Structure):
    _fields_ = [("length", ctypes.c_size_t), ("value", ctypes.c_void_p)]


_lib = None


def library():
    """The loaded library; OSError when it is missing."""
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(ctypes.util.find_library("gssapi_krb5") or "libgssapi_krb5.so.2")
        P = ctypes.POINTER
        vp = ctypes.c_void_p
        lib.gss_accept_sec_context.argtypes = [P(OM_uint32), P(vp), vp, P(BufferDesc), vp, P(vp), P(P(OIDDesc)),
                                               P(BufferDesc), P(OM_uint32), P(OM_uint32), P(vp)]
        lib.gss_display_name.argtypes = [P(OM_uint32), vp, P(BufferDesc), P(P(OIDDesc))]
        lib.gss_display_status.argtypes = [P(OM_uint32), OM_uint32, ctypes.c_int, vp, P(OM_uint32), P(BufferDesc)]
        lib.gss_wrap.argtypes = [P(OM_uint32), vp, ctypes.c_int, OM_uint32, P(BufferDesc), P(ctypes.c_int),
                                 P(BufferDesc)]
        lib.gss_unwrap.argtypes = [P(OM_uint32), vp, P(BufferDesc), P(BufferDesc), P(ctypes.c_int), P(OM_uint32)]
        lib.gss_release_buffer.argtypes = [P(OM_uint32), P(BufferDesc)]
        lib.gss_release_name.argtypes = [P(OM_uint32), P(vp)]
        lib.gss_release_cred.argtypes = [P(OM_uint32), P(vp)]
        lib.gss_delete_sec_context.argtypes = [P(OM_uint32), P(vp), P(BufferDesc)]
        for name in ("gss_accept_sec_context", "gss_display_name", "gss_display_status", "gss_wrap", "gss_unwrap",
                     "gss_release_buffer", "gss_release_name", "gss_release_cred", "gss_delete_sec_context"):
            getattr(lib, name).restype = OM_uint32
        _lib = lib
    return _lib


class GSSError(Exception):
    """A failed library call; the text holds the library's own status texts."""

    def __init__(self, call, major, minor):
        self.major, self.minor = major, minor
        super().__init__("%s failed: %s (major 0x%x, minor 0x%x)" % (call, status_text(major, minor), major, minor))


def _texts(code, kind):
    lib = library()
    out, ctx = [], OM_uint32(0)
    while True:
        minor, buf = OM_uint32(0), BufferDesc()
        if lib.gss_display_status(ctypes.byref(minor), code, kind, None, ctypes.byref(ctx), ctypes.byref(buf)):
            break
        out.append(ctypes.string_at(buf.value, buf.length).decode("utf-8", "replace"))
        lib.gss_release_buffer(ctypes.byref(minor), ctypes.byref(buf))
        if not ctx.value:
            break
    return "; ".join(out)


def status_text(major, minor):
    text = _texts(major, GSS_C_GSS_CODE)
    if minor:
        text += ": " + _texts(minor, GSS_C_MECH_CODE)
    return text


def _take(buf):
    """The bytes of a buffer the library filled, given back to it."""
    data = ctypes.string_at(buf.value, buf.length) if buf.length else b""
    minor = OM_uint32(0)
    library().gss_release_buffer(ctypes.byref(minor), ctypes.byref(buf))
    return data


def _input(data: bytes):
    keep = ctypes.create_string_buffer(data, len(data)) if data else None
    return BufferDesc(len(data), ctypes.cast(keep, ctypes.c_void_p) if keep is not None else None), keep


class AcceptContext:
    """One security context, acceptor side."""

    def __init__(self):
        self.handle = ctypes.c_void_p()
        self.complete = False
        self.initiator = None     # the initiator's principal, once complete
        self.flags = 0

    def step(self, token: bytes) -> bytes:
        """One accept step: the reply token (possibly empty); GSSError on failure."""
        lib = library()
        minor, flags, time_rec = OM_uint32(0), OM_uint32(0), OM_uint32(0)
        src, deleg = ctypes.c_void_p(), ctypes.c_void_p()
        inp, _keep = _input(token)
        out = BufferDesc()
        major = lib.gss_accept_sec_context(ctypes.byref(minor), ctypes.byref(self.handle), None, ctypes.byref(inp),
                                           None, ctypes.byref(src), None, ctypes.byref(out), ctypes.byref(flags),
                                           ctypes.byref(time_rec), ctypes.byref(deleg))
        reply = _take(out)
        m = OM_uint32(0)
        if deleg.value:
            lib.gss_release_cred(ctypes.byref(m), ctypes.byref(deleg))
        try:
            if major not in (GSS_S_COMPLETE, GSS_S_CONTINUE_NEEDED):
                raise GSSError("gss_accept_sec_context", major, minor.value)
            if major == GSS_S_COMPLETE:
                self.complete = True
                self.flags = flags.value
                name = BufferDesc()
                if lib.gss_display_name(ctypes.byref(m), src, ctypes.byref(name), None) == 0:
                    self.initiator = _take(name).decode("utf-8", "replace")
        finally:
            if src.value:
                lib.gss_release_name(ctypes.byref(m), ctypes.byref(src))
        return reply

    def wrap(self, data: bytes, conf: bool) -> bytes:
        lib = library()
        minor, state = OM_uint32(0), ctypes.c_int(0)
        inp, _keep = _input(data)
        out = BufferDesc()
        major = lib.gss_wrap(ctypes.byref(minor), self.handle, 1 if conf else 0, 0, ctypes.byref(inp),
                             ctypes.byref(state), ctypes.byref(out))
        token = _take(out)
        if major:
            raise GSSError("gss_wrap", major, minor.value)
        return token

    def unwrap(self, token: bytes):
        """(clear bytes, confidentiality); GSSError when the token does not verify."""
        lib = library()
        minor, state, qop = OM_uint32(0), ctypes.c_int(0), OM_uint32(0)
        inp, _keep = _input(token)
        out = BufferDesc()
        major = lib.gss_unwrap(ctypes.byref(minor), self.handle, ctypes.byref(inp), ctypes.byref(out),
                               ctypes.byref(state), ctypes.byref(qop))
        data = _take(out)
        if major:
            raise GSSError("gss_unwrap", major, minor.value)
        return data, bool(state.value)

    def close(self):
        if self.handle.value:
            minor = OM_uint32(0)
            library().gss_delete_sec_context(ctypes.byref(minor), ctypes.byref(self.handle), None)

    def __del__(self):
        try:
            self.close()
        except Exception:  # the library may be gone at interpreter exit
            pass
