// The program side of the GSS-API library: its one-time load and the
// holders of the C records and handles that cross into it.
#include "hwquelgss/Gssp2GssWrapper.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace hwquelgss {

namespace {

// Held for the whole load, so a second session arriving meanwhile waits and then finds the flag
// set instead of opening the library again.
std::mutex g_mutexGssConfigure;
// Set only at the end of a successful load and not cleared afterwards, so each early return before
// that point allows another try.
bool g_bConfigured = false;  // guarded by g_mutexGssConfigure

// RTLD_NOW binds undefined symbols at once, so a library with unmet dependencies fails here, where
// the next candidate can be tried, and not at its first call. A null path gives a handle for the
// program's own global symbols.
void* Open(const char* path) { return ::dlopen(path, RTLD_NOW); }

// One resolved function is enough to make this false. The plain reads rely on the caller holding
// the load lock.
bool NoneResolved() {
  return fp_gss_acquire_cred == nullptr && fp_gss_release_cred == nullptr && fp_gss_import_name == nullptr &&
         fp_gss_release_name == nullptr && fp_gss_wrap == nullptr && fp_gss_unwrap == nullptr &&
         fp_gss_init_sec_context == nullptr && fp_gss_delete_sec_context == nullptr &&
         fp_gss_release_buffer == nullptr;
}

// A zeroed block of `size` bytes from the C allocator (the library may free
// or read it as its own records).
void* Zeroed(std::uint64_t size) { return std::calloc(1, static_cast<std::size_t>(size)); }

// Uses malloc because the copies are released with free. Callers rule out empty input first, since
// malloc(0) may return null and would look like a failure.
void* CopyOut(ByteSpan bytes) {
  void* p = std::malloc(bytes.size());
  if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

}  // namespace

// The first candidate that opens wins. An empty error does not promise that the functions exist:
// unresolved ones stay null and their wrappers report unavailable.
qm::Error gssConfigureLibrary(QmgssLogger* logger, std::string_view label) {
  std::lock_guard<std::mutex> lock(g_mutexGssConfigure);
  // After a successful load, a changed environment variable has no effect.
  if (g_bConfigured) return qm::Error();
  void* pLibHandle = nullptr;
  std::string krb5libpath;
  // Not taken from the environment of a program running with raised privileges.
  const char* env = ::secure_getenv("QMGSS_KRB5_KRB5LIB");
  // An unset variable and an empty one both become "", which skips the attempt.
  const std::string envValue = env != nullptr ? env : "";
  if (!envValue.empty()) {
    pLibHandle = Open(envValue.c_str());
    if (pLibHandle != nullptr) krb5libpath = envValue;
    qmgssDebugf(logger, "gsspConfigure %v environment variable QMGSS_KRB5_KRB5LIB=%v -> pLibHandle=%p krb5libpath=%v",
                label, envValue, pLibHandle, krb5libpath);
  }
  const std::size_t nDefault = std::size(gssKrb5LibDefaultPaths);
  qmgssDebugf(logger, "gsspConfigure %v krb5LibDefaultPaths len=%v", label, nDefault);
  // The handle test in the condition skips the defaults when the environment path opened, and ends
  // the loop at the first success: if index 0 fails and index 1 opens, index 2 is not tried.
  for (std::size_t i = 0; pLibHandle == nullptr && i < nDefault; ++i) {
    pLibHandle = Open(gssKrb5LibDefaultPaths[i]);
    if (pLibHandle != nullptr) krb5libpath = gssKrb5LibDefaultPaths[i];
    qmgssDebugf(logger, "gsspConfigure %v krb5LibDefaultPaths[%v]=%v -> pLibHandle=%p krb5libpath=%v", label, i,
                gssKrb5LibDefaultPaths[i], pLibHandle, krb5libpath);
  }
  bool bGlobal = false;
  if (pLibHandle == nullptr) {
    pLibHandle = Open(nullptr);
    // Remembered because this handle opens even when the process holds no GSS-API symbols, so
    // opening alone proves nothing.
    bGlobal = pLibHandle != nullptr;
    qmgssDebugf(logger, "gsspConfigure %v global symbol table -> pLibHandle=%p", label, pLibHandle);
  }
  if (pLibHandle == nullptr) {
    // dlerror describes the latest failure, not those of the earlier candidates, and may return
    // null, hence the fallback text.
    const char* why = ::dlerror();
    return qm::Error::New(std::string("ConfigureWarning: gssp2gss: ") +
                          (why != nullptr ? why : "MIT KRB5 Library dlopen failed"));
  }
  initialize_function_pointers(logger, pLibHandle);
  // A process that holds none of the functions itself is not marked loaded:
  // a later logon may find the library (a new path, or loaded since).
  if (bGlobal && NoneResolved()) {
    qmgssDebugf(logger, "gsspConfigure %v global symbol table holds no GSS-API function", label);
    return qm::Error();
  }
  // A library opened by path counts as loaded even if some functions are absent. Its handle is
  // kept open because the stored pointers lead into its code.
  g_bConfigured = true;
  return qm::Error();
}

void initialize_function_pointers(QmgssLogger* logger, void* handle) {
  // The unqualified name would find this two-argument function, so the C lookup below is called
  // with a leading ::.
  QmgssTrace trace(logger, "initialize_function_pointers");
  ::initialize_function_pointers(handle);
  // The lookup is already done here; only the pointer listing depends on debug logging.
  if (logger == nullptr || !logger->HasDebugLog()) return;
  const std::pair<const char*, const void*> pointers[] = {
      {"fp_gss_acquire_cred", reinterpret_cast<const void*>(fp_gss_acquire_cred)},
      {"fp_gss_release_cred", reinterpret_cast<const void*>(fp_gss_release_cred)},
      {"fp_gss_import_name", reinterpret_cast<const void*>(fp_gss_import_name)},
      {"fp_gss_release_name", reinterpret_cast<const void*>(fp_gss_release_name)},
      {"fp_gss_wrap", reinterpret_cast<const void*>(fp_gss_wrap)},
      {"fp_gss_unwrap", reinterpret_cast<const void*>(fp_gss_unwrap)},
      {"fp_gss_init_sec_context", reinterpret_cast<const void*>(fp_gss_init_sec_context)},
      {"fp_gss_delete_sec_context", reinterpret_cast<const void*>(fp_gss_delete_sec_context)},
      {"fp_gss_release_buffer", reinterpret_cast<const void*>(fp_gss_release_buffer)},
  };
  for (const auto& [name, p] : pointers) {
    // The longest name, fp_gss_delete_sec_context, has exactly 25 characters, so the equals signs
    // line up.
    logger->DebugLog(qm::Sprintf("initialize_function_pointers %-25s = %p", name, p));
  }
}

// ---------------------------------------------------------------- holders

qmgssOID NewQmgssOID(ByteSpan der) {
  qmgssOID h;
  if (der.empty()) return h;
  auto* oid = static_cast<qmgss_OID>(Zeroed(qmgss_OID_size));
  void* elements = CopyOut(der);
  // Either allocation may have failed alone; free accepts null, so both are released without
  // asking which.
  if (oid == nullptr || elements == nullptr) {
    std::free(oid);
    std::free(elements);
    return h;
  }
  // The record's length field is 32 bits wide, hence the cast. From here the descriptor owns the
  // copied bytes.
  helper_qmgss_OID_desc_set_elements(oid, static_cast<std::uint32_t>(der.size()), elements);
  h.C_qmgss_OID = oid;
  return h;
}

void qmgssOID::Release() {
  if (C_qmgss_OID == nullptr) return;
  // The bytes must go first, as they are reachable only through the descriptor.
  helper_qmgss_OID_desc_free_elements(C_qmgss_OID);
  std::free(C_qmgss_OID);
  C_qmgss_OID = nullptr;
}

qmgssOIDSet NewQmgssOIDSet(ByteSpan der) {
  qmgssOIDSet h;
  if (der.empty()) return h;
  auto* set = static_cast<qmgss_OID_set>(Zeroed(qmgss_OID_set_size));
  qmgssOID oid = NewQmgssOID(der);
  // If only the set failed, the local holder's destructor frees the OID.
  if (set == nullptr || oid.C_qmgss_OID == nullptr) {
    std::free(set);
    return h;
  }
  // The elements field points to an array of descriptors; with a count of 1, the single descriptor
  // serves as that array.
  set->count = 1;
  set->elements = oid.C_qmgss_OID;
  oid.C_qmgss_OID = nullptr;  // now owned by the set
  h.C_qmgss_OID_set = set;
  return h;
}

void qmgssOIDSet::Release() {
  if (C_qmgss_OID_set == nullptr) return;
  // Relies on the one-element sets built above: the first descriptor's bytes are freed, then the
  // array block.
  if (C_qmgss_OID_set->elements != nullptr) {
    helper_qmgss_OID_desc_free_elements(C_qmgss_OID_set->elements);
    std::free(C_qmgss_OID_set->elements);
  }
  std::free(C_qmgss_OID_set);
  C_qmgss_OID_set = nullptr;
}

qmgssBuffer NewQmgssBuffer(int allocType) {
  qmgssBuffer h;
  h.C_qmgss_buffer_t = static_cast<qmgss_buffer_t>(Zeroed(qmgss_buffer_size));
  // Must be chosen before the buffer is filled, because Release picks the deallocator from it.
  h.allocType = allocType;
  return h;
}

qmgssBuffer NewQmgssBufferFromBytes(ByteSpan bytes) {
  qmgssBuffer h;
  h.C_qmgss_buffer_t = static_cast<qmgss_buffer_t>(Zeroed(qmgss_buffer_size));
  // Empty input still yields a descriptor, with length 0 and a null value, which can be passed to
  // the library.
  if (h.C_qmgss_buffer_t == nullptr || bytes.empty()) return h;
  void* value = CopyOut(bytes);
  if (value == nullptr) return h;
  // Length and value are set only once the copy exists, so a length never stands beside a null
  // value.
  h.C_qmgss_buffer_t->length = bytes.size();
  h.C_qmgss_buffer_t->value = value;
  h.allocType = QMGSS_BUFFER_PROGRAM;
  return h;
}

void qmgssBuffer::Release() {
  if (C_qmgss_buffer_t == nullptr) return;
  if (C_qmgss_buffer_t->value != nullptr) {
    // Bytes allocated by the library go back through its own release function, as its allocator
    // need not be the program's.
    if (allocType == QMGSS_BUFFER_LIBRARY) {
      std::uint32_t minor = 0;
      qmgss_release_buffer_wrapper(&minor, C_qmgss_buffer_t);
    } else {
      std::free(C_qmgss_buffer_t->value);
    }
  }
  // The descriptor itself came from calloc for every allocType, so it is freed here in both cases.
  std::free(C_qmgss_buffer_t);
  C_qmgss_buffer_t = nullptr;
}

std::vector<std::uint8_t> qmgssBuffer::Bytes() const {
  if (C_qmgss_buffer_t == nullptr || C_qmgss_buffer_t->length == 0 || C_qmgss_buffer_t->value == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(C_qmgss_buffer_t->value);
  // The copy stays valid after the buffer is released.
  return std::vector<std::uint8_t>(p, p + C_qmgss_buffer_t->length);
}

void qmgssName::Release() {
  if (C_qmgss_name_t == nullptr) return;
  std::uint32_t minor = 0;
  qmgss_release_name_wrapper(&minor, &C_qmgss_name_t);
  // Cleared whatever the status was, so a later Release or the destructor does not hand the same
  // name back twice.
  C_qmgss_name_t = nullptr;
}

void qmgssCredId::Release() {
  if (C_qmgss_cred_id_t == nullptr) return;
  std::uint32_t minor = 0;
  // The status is dropped, since a release run from a destructor has no one to report to.
  gss_release_cred(&minor, *this);
  C_qmgss_cred_id_t = nullptr;
}

void qmgssCredId::FormatTo(qm::FmtState& st) const {
  st.out += qm::Sprintf("{C_qmgss_cred_id_t:%p}", static_cast<const void*>(C_qmgss_cred_id_t));
}

void qmgssCtxId::Release() {
  if (C_qmgss_ctx_id_t == nullptr) return;
  std::uint32_t minor = 0;
  // A context should be released before the library could become unusable to it; here the handle
  // goes by reference so that the library can reset it.
  gss_delete_sec_context(&minor, *this);
  C_qmgss_ctx_id_t = nullptr;
}

void qmgssCtxId::FormatTo(qm::FmtState& st) const {
  // Prints the handle's address only; the context behind it is opaque to the program.
  st.out += qm::Sprintf("{C_qmgss_ctx_id_t:%p}", static_cast<const void*>(C_qmgss_ctx_id_t));
}

std::uint32_t gss_release_cred(std::uint32_t* minor, qmgssCredId& cred) {
  return qmgss_release_cred_wrapper(minor, &cred.C_qmgss_cred_id_t);
}

std::uint32_t gss_delete_sec_context(std::uint32_t* minor, qmgssCtxId& ctx) {
  // The null output token tells the library that no deletion token is wanted for the peer.
  return qmgss_delete_sec_context_wrapper(minor, &ctx.C_qmgss_ctx_id_t, nullptr);
}

}  // namespace hwquelgss
