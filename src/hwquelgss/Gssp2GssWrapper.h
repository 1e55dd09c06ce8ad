/* The C layer between the Kerberos mechanism and the system's GSS-API
   library (libgssapi_krb5), which is opened at run time, never linked.

   The records below are laid out as RFC 2744 defines them, because the
   loaded library reads and writes them: each is 16 bytes on x86-64. The
   library's nine functions are looked up by name into the fp_gss_*
   globals; every call goes through a wrapper that answers
   GSS_S_UNAVAILABLE (minor QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH) while its
   function is not resolved. These declarations are the package's own,
   written from the RFC; no header of the library is used.

   Everything declared here is exported from the shared library (plain C
   functions and data; they do not wait for the library's start-up). */
#ifndef HWQUELGSS_GSSP2GSSWRAPPER_H
#define HWQUELGSS_GSSP2GSSWRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QMGSS_EXPORT __attribute__((visibility("default")))

typedef struct qmgss_OID_desc_struct {
  uint32_t length;
  void* elements;
} qmgss_OID_desc, *qmgss_OID;

typedef struct qmgss_OID_set_desc_struct {
  size_t count;
  qmgss_OID elements;
} qmgss_OID_set_desc, *qmgss_OID_set;

typedef struct qmgss_buffer_desc_struct {
  size_t length;
  void* value;
} qmgss_buffer_desc, *qmgss_buffer_t;

/* Handles owned by the library. */
typedef struct qmgss_name_struct* qmgss_name_t;
typedef struct qmgss_cred_id_struct* qmgss_cred_id_t;
typedef struct qmgss_ctx_id_struct* qmgss_ctx_id_t;
/* Always passed as null. */
typedef struct qmgss_channel_bindings_struct* qmgss_channel_bindings_t;

typedef uint32_t (*qmgss_acquire_cred_fn)(uint32_t* minor, qmgss_name_t desired_name, uint32_t time_req,
                                          qmgss_OID_set desired_mechs, int cred_usage, qmgss_cred_id_t* output_cred,
                                          qmgss_OID_set* actual_mechs, uint32_t* time_rec);
typedef uint32_t (*qmgss_release_cred_fn)(uint32_t* minor, qmgss_cred_id_t* cred);
typedef uint32_t (*qmgss_import_name_fn)(uint32_t* minor, qmgss_buffer_t input_name, qmgss_OID name_type,
                                         qmgss_name_t* output_name);
typedef uint32_t (*qmgss_release_name_fn)(uint32_t* minor, qmgss_name_t* name);
typedef uint32_t (*qmgss_wrap_fn)(uint32_t* minor, qmgss_ctx_id_t context, int conf_req, uint32_t qop_req,
                                  qmgss_buffer_t input, int* conf_state, qmgss_buffer_t output);
typedef uint32_t (*qmgss_unwrap_fn)(uint32_t* minor, qmgss_ctx_id_t context, qmgss_buffer_t input,
                                    qmgss_buffer_t output, int* conf_state, uint32_t* qop_state);
typedef uint32_t (*qmgss_init_sec_context_fn)(uint32_t* minor, qmgss_cred_id_t claimant_cred, qmgss_ctx_id_t* context,
                                              qmgss_name_t target_name, qmgss_OID mech_type, uint32_t req_flags,
                                              uint32_t time_req, qmgss_channel_bindings_t bindings,
                                              qmgss_buffer_t input_token, qmgss_OID* actual_mech,
                                              qmgss_buffer_t output_token, uint32_t* ret_flags, uint32_t* time_rec);
typedef uint32_t (*qmgss_delete_sec_context_fn)(uint32_t* minor, qmgss_ctx_id_t* context, qmgss_buffer_t output_token);
typedef uint32_t (*qmgss_release_buffer_fn)(uint32_t* minor, qmgss_buffer_t buffer);

/* Sizes of the three records (16 each) and the status of a function that is
   not available (major GSS_S_UNAVAILABLE, minor 0xE1000067). */
QMGSS_EXPORT extern const uint64_t qmgss_OID_size;
QMGSS_EXPORT extern const uint64_t qmgss_OID_set_size;
QMGSS_EXPORT extern const uint64_t qmgss_buffer_size;
QMGSS_EXPORT extern const uint32_t QMGSS_GSS_S_UNAVAILABLE;
QMGSS_EXPORT extern const uint32_t QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;

/* The library's functions; null until resolved, null when it lacks one.
   Written only by initialize_function_pointers, under the loader's lock. */
QMGSS_EXPORT extern qmgss_acquire_cred_fn fp_gss_acquire_cred;
QMGSS_EXPORT extern qmgss_release_cred_fn fp_gss_release_cred;
QMGSS_EXPORT extern qmgss_import_name_fn fp_gss_import_name;
QMGSS_EXPORT extern qmgss_release_name_fn fp_gss_release_name;
QMGSS_EXPORT extern qmgss_wrap_fn fp_gss_wrap;
QMGSS_EXPORT extern qmgss_unwrap_fn fp_gss_unwrap;
QMGSS_EXPORT extern qmgss_init_sec_context_fn fp_gss_init_sec_context;
QMGSS_EXPORT extern qmgss_delete_sec_context_fn fp_gss_delete_sec_context;
QMGSS_EXPORT extern qmgss_release_buffer_fn fp_gss_release_buffer;

/* The wrappers: the library function's own arguments; its major status, or
   QMGSS_GSS_S_UNAVAILABLE with *minor = QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH. */
QMGSS_EXPORT uint32_t qmgss_acquire_cred_wrapper(uint32_t* minor, qmgss_name_t desired_name, uint32_t time_req,
                                                 qmgss_OID_set desired_mechs, int cred_usage,
                                                 qmgss_cred_id_t* output_cred, qmgss_OID_set* actual_mechs,
                                                 uint32_t* time_rec);
QMGSS_EXPORT uint32_t qmgss_release_cred_wrapper(uint32_t* minor, qmgss_cred_id_t* cred);
QMGSS_EXPORT uint32_t qmgss_import_name_wrapper(uint32_t* minor, qmgss_buffer_t input_name, qmgss_OID name_type,
                                                qmgss_name_t* output_name);
QMGSS_EXPORT uint32_t qmgss_release_name_wrapper(uint32_t* minor, qmgss_name_t* name);
QMGSS_EXPORT uint32_t qmgss_wrap_wrapper(uint32_t* minor, qmgss_ctx_id_t context, int conf_req, uint32_t qop_req,
                                         qmgss_buffer_t input, int* conf_state, qmgss_buffer_t output);
QMGSS_EXPORT uint32_t qmgss_unwrap_wrapper(uint32_t* minor, qmgss_ctx_id_t context, qmgss_buffer_t input,
                                           qmgss_buffer_t output, int* conf_state, uint32_t* qop_state);
QMGSS_EXPORT uint32_t qmgss_delete_sec_context_wrapper(uint32_t* minor, qmgss_ctx_id_t* context,
                                                       qmgss_buffer_t output_token);
QMGSS_EXPORT uint32_t qmgss_release_buffer_wrapper(uint32_t* minor, qmgss_buffer_t buffer);
QMGSS_EXPORT uint32_t qmgss_init_sec_context_wrapper(uint32_t* minor, qmgss_cred_id_t claimant_cred,
                                                     qmgss_ctx_id_t* context, qmgss_name_t target_name,
                                                     qmgss_OID mech_type, uint32_t req_flags, uint32_t time_req,
                                                     qmgss_channel_bindings_t bindings, qmgss_buffer_t input_token,
                                                     qmgss_OID* actual_mech, qmgss_buffer_t output_token,
                                                     uint32_t* ret_flags, uint32_t* time_rec);

/* Looks up the nine functions on a handle of the dynamic loader, in the
   order of the fp_gss_* globals above, and stores each (null when absent). */
QMGSS_EXPORT void initialize_function_pointers(void* handle);

/* Field access of an OID descriptor; the element bytes belong to the C
   allocator. */
QMGSS_EXPORT void helper_qmgss_OID_desc_set_elements(qmgss_OID oid, uint32_t length, void* elements);
QMGSS_EXPORT void helper_qmgss_OID_desc_get_elements(qmgss_OID oid, uint32_t* length, void** elements);
QMGSS_EXPORT void helper_qmgss_OID_desc_free_elements(qmgss_OID oid);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdint>
#include <string_view>

#include "hwquelgss/Alg.h"
#include "hwquelgss/QmgssStatus.h"
#include "platform/Error.h"

namespace hwquelgss {

// The process-wide load of the GSS-API library, run by the Kerberos
// context's gsspConfigure: at most once per process under its lock, trying
// the path in QMGSS_KRB5_KRB5LIB, the default paths (gssKrb5LibDefaultPaths)
// and then the symbols already in the process. `label` names the calling
// context in the debug lines. Fails with "ConfigureWarning: gssp2gss: ..."
// when nothing opens; a failed run, or a process whose own symbols hold
// none of the nine functions, leaves the library unloaded for a later try.
qm::Error gssConfigureLibrary(QmgssLogger* logger, std::string_view label);

// "/usr/lib64/libgssapi_krb5.so", "/usr/lib64/libgssapi_krb5.so.2", then
// the soname "libgssapi_krb5.so.2", which the dynamic loader finds in the
// system's library directories.
inline constexpr const char* gssKrb5LibDefaultPaths[] = {"/usr/lib64/libgssapi_krb5.so",
                                                        "/usr/lib64/libgssapi_krb5.so.2", "libgssapi_krb5.so.2"};

// Resolves the nine functions from `handle` and, with debug logging, writes
// one line per pointer.
void initialize_function_pointers(QmgssLogger* logger, void* handle);

// Holders: each owns one C object (null: nothing held) and gives it back
// exactly once, by Release or when it goes.
class qmgssOID {
 public:
  qmgssOID() = default;
  ~qmgssOID() { Release(); }
  qmgssOID(qmgssOID&& o) noexcept : C_qmgss_OID(o.C_qmgss_OID) { o.C_qmgss_OID = nullptr; }
  qmgssOID& operator=(qmgssOID&&) = delete;
  qmgssOID(const qmgssOID&) = delete;
  void Release();
  qmgss_OID C_qmgss_OID = nullptr;
};
// A descriptor of the OID's DER content bytes; no bytes: no descriptor.
qmgssOID NewQmgssOID(ByteSpan der);

class qmgssOIDSet {
 public:
  qmgssOIDSet() = default;
  ~qmgssOIDSet() { Release(); }
  qmgssOIDSet(qmgssOIDSet&& o) noexcept : C_qmgss_OID_set(o.C_qmgss_OID_set) { o.C_qmgss_OID_set = nullptr; }
  qmgssOIDSet& operator=(qmgssOIDSet&&) = delete;
  qmgssOIDSet(const qmgssOIDSet&) = delete;
  void Release();
  qmgss_OID_set C_qmgss_OID_set = nullptr;
};
// A set of the one OID whose DER content bytes are given; no bytes: no set.
qmgssOIDSet NewQmgssOIDSet(ByteSpan der);

// allocType of a buffer.
inline constexpr int QMGSS_BUFFER_NONE = 0;
inline constexpr int QMGSS_BUFFER_PROGRAM = 1;  // value from the C allocator
inline constexpr int QMGSS_BUFFER_LIBRARY = 2;  // value filled by the library

class qmgssBuffer {
 public:
  qmgssBuffer() = default;
  ~qmgssBuffer() { Release(); }
  qmgssBuffer(qmgssBuffer&& o) noexcept : allocType(o.allocType), C_qmgss_buffer_t(o.C_qmgss_buffer_t) {
    o.C_qmgss_buffer_t = nullptr;
  }
  qmgssBuffer& operator=(qmgssBuffer&&) = delete;
  qmgssBuffer(const qmgssBuffer&) = delete;
  void Release();
  // A copy of the value's bytes; empty without descriptor or length.
  std::vector<std::uint8_t> Bytes() const;
  int allocType = QMGSS_BUFFER_NONE;
  qmgss_buffer_t C_qmgss_buffer_t = nullptr;
};
// An empty descriptor; QMGSS_BUFFER_LIBRARY for every buffer the library fills.
qmgssBuffer NewQmgssBuffer(int allocType);
// A descriptor holding a C-allocator copy of `bytes` (none when empty).
qmgssBuffer NewQmgssBufferFromBytes(ByteSpan bytes);

class qmgssName {
 public:
  qmgssName() = default;
  ~qmgssName() { Release(); }
  qmgssName(const qmgssName&) = delete;
  qmgssName& operator=(const qmgssName&) = delete;
  void Release();
  qmgss_name_t C_qmgss_name_t = nullptr;
};

class qmgssCredId {
 public:
  qmgssCredId() = default;
  ~qmgssCredId() { Release(); }
  qmgssCredId(const qmgssCredId&) = delete;
  qmgssCredId& operator=(const qmgssCredId&) = delete;
  void Release();
  // "{C_qmgss_cred_id_t:0x…}".
  void FormatTo(qm::FmtState& st) const;
  qmgss_cred_id_t C_qmgss_cred_id_t = nullptr;
};

class qmgssCtxId {
 public:
  qmgssCtxId() = default;
  ~qmgssCtxId() { Release(); }
  qmgssCtxId(const qmgssCtxId&) = delete;
  qmgssCtxId& operator=(const qmgssCtxId&) = delete;
  void Release();
  // "{C_qmgss_ctx_id_t:0x…}".
  void FormatTo(qm::FmtState& st) const;
  qmgss_ctx_id_t C_qmgss_ctx_id_t = nullptr;
};

// The library's release of a credential and deletion of a context through
// the wrappers (the library empties the handle); the major status.
std::uint32_t gss_release_cred(std::uint32_t* minor, qmgssCredId& cred);
std::uint32_t gss_delete_sec_context(std::uint32_t* minor, qmgssCtxId& ctx);

}  // namespace hwquelgss
#endif

#endif
