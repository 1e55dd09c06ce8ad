/* The exported C layer over the GSS-API library: the function-pointer
   globals, their wrappers, the symbol lookup and the OID descriptor
   helpers. See Gssp2GssWrapper.h.

   The pointers are stored and read atomically: the loader writes them under
   its lock, a wrapper may run on another session's thread without it. */
#include "hwquelgss/Gssp2GssWrapper.h"

#include <dlfcn.h>
#include <stdlib.h>

/* These records are shared with a separately built library, so a layout of another size has to
   stop the build. On x86-64 the OID descriptor is a 4-byte length, 4 bytes of padding and an
   8-byte pointer: 16. With 4-byte pointers it would be 8 and the assert would fail. */
_Static_assert(sizeof(qmgss_OID_desc) == 16, "OID descriptor is 16 bytes");
_Static_assert(sizeof(qmgss_OID_set_desc) == 16, "OID set descriptor is 16 bytes");
_Static_assert(sizeof(qmgss_buffer_desc) == 16, "buffer descriptor is 16 bytes");

/* The C++ holders pass these sizes to calloc when they create a record, so they must stay tied to
   sizeof. */
const uint64_t qmgss_OID_size = sizeof(qmgss_OID_desc);
const uint64_t qmgss_OID_set_size = sizeof(qmgss_OID_set_desc);
const uint64_t qmgss_buffer_size = sizeof(qmgss_buffer_desc);
/* GSS-API keeps the routine error in bits 16 to 23 of the major status: 16 << 16 = 0x00100000. */
const uint32_t QMGSS_GSS_S_UNAVAILABLE = 0x00100000u;
const uint32_t QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH = 0xE1000067u;

/* Constant initialisation makes every pointer null before any code runs, so a wrapper called
   before the load reports unavailable instead of jumping to a garbage address. */
qmgss_acquire_cred_fn fp_gss_acquire_cred = NULL;
qmgss_release_cred_fn fp_gss_release_cred = NULL;
qmgss_import_name_fn fp_gss_import_name = NULL;
qmgss_release_name_fn fp_gss_release_name = NULL;
qmgss_wrap_fn fp_gss_wrap = NULL;
qmgss_unwrap_fn fp_gss_unwrap = NULL;
qmgss_init_sec_context_fn fp_gss_init_sec_context = NULL;
qmgss_delete_sec_context_fn fp_gss_delete_sec_context = NULL;
qmgss_release_buffer_fn fp_gss_release_buffer = NULL;

/* The acquire load pairs with the release store in qmgss_resolve. */
#define QMGSS_LOAD(fp) __atomic_load_n(&(fp), __ATOMIC_ACQUIRE)
/* The macro returns from the function that uses it. A null minor is accepted, and the do/while
   form makes it one statement after an if. */
#define QMGSS_UNAVAILABLE(minor)                             \
  do {                                                       \
    if ((minor) != NULL) *(minor) = QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH; \
    return QMGSS_GSS_S_UNAVAILABLE;                          \
  } while (0)

uint32_t qmgss_acquire_cred_wrapper(uint32_t* minor, qmgss_name_t desired_name, uint32_t time_req,
                                    qmgss_OID_set desired_mechs, int cred_usage, qmgss_cred_id_t* output_cred,
                                    qmgss_OID_set* actual_mechs, uint32_t* time_rec) {
  /* The pointer is read once into a local, so the value tested is the value called even if another
     thread stores to the global in between. The other wrappers follow the same pattern. */
  qmgss_acquire_cred_fn fn = QMGSS_LOAD(fp_gss_acquire_cred);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, desired_name, time_req, desired_mechs, cred_usage, output_cred, actual_mechs, time_rec);
}

uint32_t qmgss_release_cred_wrapper(uint32_t* minor, qmgss_cred_id_t* cred) {
  qmgss_release_cred_fn fn = QMGSS_LOAD(fp_gss_release_cred);
  /* On this path the credential handle is left as it was; clearing it is up to the caller. */
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, cred);
}

uint32_t qmgss_import_name_wrapper(uint32_t* minor, qmgss_buffer_t input_name, qmgss_OID name_type,
                                   qmgss_name_t* output_name) {
  qmgss_import_name_fn fn = QMGSS_LOAD(fp_gss_import_name);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, input_name, name_type, output_name);
}

uint32_t qmgss_release_name_wrapper(uint32_t* minor, qmgss_name_t* name) {
  qmgss_release_name_fn fn = QMGSS_LOAD(fp_gss_release_name);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, name);
}

uint32_t qmgss_wrap_wrapper(uint32_t* minor, qmgss_ctx_id_t context, int conf_req, uint32_t qop_req,
                            qmgss_buffer_t input, int* conf_state, qmgss_buffer_t output) {
  qmgss_wrap_fn fn = QMGSS_LOAD(fp_gss_wrap);
  /* Neither conf_state nor output is written here, so callers must check the major status before
     reading them. */
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, context, conf_req, qop_req, input, conf_state, output);
}

uint32_t qmgss_unwrap_wrapper(uint32_t* minor, qmgss_ctx_id_t context, qmgss_buffer_t input, qmgss_buffer_t output,
                              int* conf_state, uint32_t* qop_state) {
  qmgss_unwrap_fn fn = QMGSS_LOAD(fp_gss_unwrap);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  /* Unlike in wrap, both buffers come directly after the context and the two state outputs come
     last. */
  return fn(minor, context, input, output, conf_state, qop_state);
}

uint32_t qmgss_delete_sec_context_wrapper(uint32_t* minor, qmgss_ctx_id_t* context, qmgss_buffer_t output_token) {
  qmgss_delete_sec_context_fn fn = QMGSS_LOAD(fp_gss_delete_sec_context);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, context, output_token);
}

uint32_t qmgss_release_buffer_wrapper(uint32_t* minor, qmgss_buffer_t buffer) {
  qmgss_release_buffer_fn fn = QMGSS_LOAD(fp_gss_release_buffer);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  /* The library frees the bytes that the descriptor points to, not the descriptor itself, which
     stays with the caller. */
  return fn(minor, buffer);
}

uint32_t qmgss_init_sec_context_wrapper(uint32_t* minor, qmgss_cred_id_t claimant_cred, qmgss_ctx_id_t* context,
                                        qmgss_name_t target_name, qmgss_OID mech_type, uint32_t req_flags,
                                        uint32_t time_req, qmgss_channel_bindings_t bindings,
                                        qmgss_buffer_t input_token, qmgss_OID* actual_mech,
                                        qmgss_buffer_t output_token, uint32_t* ret_flags, uint32_t* time_rec) {
  /* The context is passed by address because the library creates it on the first call and takes
     the same handle again on each later round of the token exchange. */
  qmgss_init_sec_context_fn fn = QMGSS_LOAD(fp_gss_init_sec_context);
  if (fn == NULL) QMGSS_UNAVAILABLE(minor);
  return fn(minor, claimant_cred, context, target_name, mech_type, req_flags, time_req, bindings, input_token,
            actual_mech, output_token, ret_flags, time_rec);
}

/* Stores the address of `name` on `handle` (null when absent) in *slot. */
static void qmgss_resolve(void* handle, const char* name, void** slot) {
  /* The null test matters: glibc defines RTLD_DEFAULT as a null handle, so dlsym would search the
     whole process instead of finding nothing. */
  void* sym = handle != NULL ? dlsym(handle, name) : NULL;
  /* An absent symbol is stored too, which replaces any pointer left by an earlier lookup. */
  __atomic_store_n(slot, sym, __ATOMIC_RELEASE);
}

/* The void** casts hide the function types, so the compiler cannot catch a name paired with the
   wrong slot; the call would then use the wrong signature. The slots are stored one by one, so a
   concurrent wrapper may find some resolved and others still null. A null handle clears them all. */
void initialize_function_pointers(void* handle) {
  qmgss_resolve(handle, "gss_acquire_cred", (void**)&fp_gss_acquire_cred);
  qmgss_resolve(handle, "gss_release_cred", (void**)&fp_gss_release_cred);
  qmgss_resolve(handle, "gss_import_name", (void**)&fp_gss_import_name);
  qmgss_resolve(handle, "gss_release_name", (void**)&fp_gss_release_name);
  qmgss_resolve(handle, "gss_wrap", (void**)&fp_gss_wrap);
  qmgss_resolve(handle, "gss_unwrap", (void**)&fp_gss_unwrap);
  qmgss_resolve(handle, "gss_init_sec_context", (void**)&fp_gss_init_sec_context);
  qmgss_resolve(handle, "gss_delete_sec_context", (void**)&fp_gss_delete_sec_context);
  qmgss_resolve(handle, "gss_release_buffer", (void**)&fp_gss_release_buffer);
}

void helper_qmgss_OID_desc_set_elements(qmgss_OID oid, uint32_t length, void* elements) {
  if (oid == NULL) return;
  /* The pointer is stored without a copy and the previous one is not freed. The bytes must come
     from malloc or calloc if the free helper is to release them. */
  oid->length = length;
  oid->elements = elements;
}

void helper_qmgss_OID_desc_get_elements(qmgss_OID oid, uint32_t* length, void** elements) {
  /* Either output may be null when it is not wanted. A null descriptor reads as length 0 with null
     elements, and the returned pointer still belongs to the descriptor. */
  if (length != NULL) *length = oid != NULL ? oid->length : 0;
  if (elements != NULL) *elements = oid != NULL ? oid->elements : NULL;
}

void helper_qmgss_OID_desc_free_elements(qmgss_OID oid) {
  if (oid == NULL) return;
  /* Only the element bytes go; the caller still frees the descriptor. Resetting both fields makes
     a second call harmless, since free accepts null. */
  free(oid->elements);
  oid->elements = NULL;
  oid->length = 0;
}
