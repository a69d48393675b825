#include "net/pqtls.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "pqc/mlkem768.hpp"
#include "protocol/error.hpp"
#include "protocol/rng.hpp"
#include "protocol/secret.hpp"
#include "protocol/x25519.hpp"

namespace qm::pqtls {

namespace {

namespace mlkem = pqc::mlkem768;

// One name for the key management and the KEM, so that libssl finds the KEM through the key's
// own name; unique so that it never collides with an algorithm of another provider.
constexpr char kAlgorithm[] = "QM-X25519MLKEM768";
constexpr char kProviderName[] = "qm-pqtls";
constexpr char kProperties[] = "provider=qm-pqtls";

constexpr unsigned kSecurityBits = 192;  // ML-KEM-768's category 3

static_assert(kClientShareBytes == mlkem::kEncapsKeyBytes + x25519::kKeyBytes);
static_assert(kServerShareBytes == mlkem::kCiphertextBytes + x25519::kKeyBytes);
static_assert(kSecretBytes == mlkem::kSharedSecretBytes + x25519::kKeyBytes);

// A key: the public share always, the private halves only on the side that generated it.
struct Key {
  bool has_public = false;
  bool has_private = false;
  std::array<std::uint8_t, kClientShareBytes> share{};  // ek || X25519 public
  secret::Array<mlkem::kDecapsKeyBytes> dk;
  x25519::Secret x25519;
};

struct GenCtx {
  int selection = 0;
};

struct KemCtx {
  Key* key = nullptr;
};

// Our randomness fails only fatally, by exception; an exception must not cross OpenSSL's C
// frames. The operation fails instead (the handshake aborts) and the message goes to standard
// error, as every fatal failure's does.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const error::Fatal& e) {
    std::fprintf(stderr, "%s\n", e.message());
  } catch (...) {
  }
  return 0;
}

// Writes the hybrid secret: ML-KEM part first, then the X25519 part; false on an all-zero X25519
// result (a small-order peer point).
bool combine(const secret::Array<mlkem::kSharedSecretBytes>& kem, const x25519::Secret& x,
             const std::uint8_t* peer, std::uint8_t* out) {
  x25519::Public peer_public;
  std::memcpy(peer_public.data(), peer, x25519::kKeyBytes);
  auto dh = x25519::x25519(x, peer_public);
  if (!dh) return false;
  std::memcpy(out, kem.data(), kem.size());
  std::memcpy(out + kem.size(), dh->data(), x25519::kKeyBytes);
  return true;
}

// ---- key management ----

void* key_new(void*) {
  return new (std::nothrow) Key;
}

void key_free(void* k) {
  delete static_cast<Key*>(k);
}

int key_has(const void* k, int selection) {
  auto* key = static_cast<const Key*>(k);
  if (key == nullptr) return 0;
  int ok = 1;
  if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ok &= key->has_public ? 1 : 0;
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) ok &= key->has_private ? 1 : 0;
  return ok;
}

// libssl names the group it wants; only our own is accepted.
int gen_set_params(void*, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
  return strcasecmp(name, kAlgorithm) == 0 || strcasecmp(name, kGroupName) == 0;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return params;
}

void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* g = new (std::nothrow) GenCtx{selection};
  if (g != nullptr && !gen_set_params(g, params)) {
    delete g;
    return nullptr;
  }
  return g;
}

void gen_cleanup(void* g) {
  delete static_cast<GenCtx*>(g);
}

// Key generation makes the client's key pair. Parameter generation (what the server asks for
// before it sets the client's share as the public key) makes an empty key.
void* gen(void* g, OSSL_CALLBACK*, void*) {
  auto* ctx = static_cast<GenCtx*>(g);
  auto* key = new (std::nothrow) Key;
  if (key == nullptr) return nullptr;
  if ((ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key;
  int ok = guarded([&] {
    auto seed = rng::random_array<mlkem::kSeedBytes>();
    mlkem::keygen(seed.data(), key->share.data(), key->dk.data());
    rng::fill(key->x25519.data(), key->x25519.size());
    auto x_public = x25519::x25519_base(key->x25519);
    std::memcpy(key->share.data() + mlkem::kEncapsKeyBytes, x_public.data(), x25519::kKeyBytes);
    return 1;
  });
  if (!ok) {
    delete key;
    return nullptr;
  }
  key->has_public = key->has_private = true;
  return key;
}

int key_get_params(void* k, OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(k);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 8 * static_cast<int>(kClientShareBytes)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kServerShareBytes)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
      (!key->has_public || !OSSL_PARAM_set_octet_string(p, key->share.data(), key->share.size())))
    return 0;
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// The server receives the client's share here. Its length and the encapsulation key's modulus
// check (FIPS 203, 7.2) are checked before anything uses it.
int key_set_params(void* k, const OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(k);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  std::size_t len = 0;
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &len) || len != kClientShareBytes) return 0;
  auto* share = static_cast<const std::uint8_t*>(data);
  if (!mlkem::check_encaps_key(share)) return 0;
  std::memcpy(key->share.data(), share, kClientShareBytes);
  secret::wipe(key->dk.data(), key->dk.size());
  secret::wipe(key->x25519.data(), key->x25519.size());
  key->has_public = true;
  key->has_private = false;
  return 1;
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// ---- KEM ----

void* kem_new(void*) {
  return new (std::nothrow) KemCtx;
}

void kem_free(void* c) {
  delete static_cast<KemCtx*>(c);
}

void* kem_dup(void* c) {
  return new (std::nothrow) KemCtx(*static_cast<KemCtx*>(c));
}

int kem_encapsulate_init(void* c, void* k, const OSSL_PARAM[]) {
  auto* key = static_cast<Key*>(k);
  if (key == nullptr || !key->has_public) return 0;
  static_cast<KemCtx*>(c)->key = key;
  return 1;
}

int kem_decapsulate_init(void* c, void* k, const OSSL_PARAM[]) {
  auto* key = static_cast<Key*>(k);
  if (key == nullptr || !key->has_private) return 0;
  static_cast<KemCtx*>(c)->key = key;
  return 1;
}

// Server side: encapsulate to the client's ML-KEM key and answer its X25519 key with a fresh one.
int kem_encapsulate(void* c, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                    std::size_t* secretlen) {
  const Key* key = static_cast<KemCtx*>(c)->key;
  if (out == nullptr || secret == nullptr) {  // a query of the sizes
    if (outlen != nullptr) *outlen = kServerShareBytes;
    if (secretlen != nullptr) *secretlen = kSecretBytes;
    return 1;
  }
  if (outlen == nullptr || secretlen == nullptr || *outlen < kServerShareBytes ||
      *secretlen < kSecretBytes)
    return 0;
  return guarded([&] {
    auto m = rng::random_array<mlkem::kMessageBytes>();
    secret::Array<mlkem::kSharedSecretBytes> kem_secret;
    if (!mlkem::encaps(key->share.data(), m.data(), out, kem_secret.data())) return 0;
    x25519::Secret x;
    rng::fill(x.data(), x.size());
    auto x_public = x25519::x25519_base(x);
    if (!combine(kem_secret, x, key->share.data() + mlkem::kEncapsKeyBytes, secret)) return 0;
    std::memcpy(out + mlkem::kCiphertextBytes, x_public.data(), x25519::kKeyBytes);
    *outlen = kServerShareBytes;
    *secretlen = kSecretBytes;
    return 1;
  });
}

// Client side: the server's share must have exactly its length.
int kem_decapsulate(void* c, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                    std::size_t inlen) {
  const Key* key = static_cast<KemCtx*>(c)->key;
  if (outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kSecretBytes;
    return 1;
  }
  if (*outlen < kSecretBytes || in == nullptr || inlen != kServerShareBytes) return 0;
  secret::Array<mlkem::kSharedSecretBytes> kem_secret;
  mlkem::decaps(key->dk.data(), in, kem_secret.data());
  if (!combine(kem_secret, key->x25519, in + mlkem::kCiphertextBytes, out)) return 0;
  *outlen = kSecretBytes;
  return 1;
}

// ---- the provider ----

template <class F>
void (*entry(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, entry(key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, entry(key_free)},
    {OSSL_FUNC_KEYMGMT_HAS, entry(key_has)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, entry(gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, entry(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, entry(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, entry(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, entry(gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, entry(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, entry(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, entry(key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, entry(key_settable_params)},
    {0, nullptr}};

const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, entry(kem_new)},
    {OSSL_FUNC_KEM_FREECTX, entry(kem_free)},
    {OSSL_FUNC_KEM_DUPCTX, entry(kem_dup)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, entry(kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, entry(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, entry(kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, entry(kem_decapsulate)},
    {0, nullptr}};

const OSSL_ALGORITHM kKeymgmt[] = {{kAlgorithm, kProperties, kKeymgmtFunctions, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKem[] = {{kAlgorithm, kProperties, kKemFunctions, nullptr},
                               {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_KEM:
      return kKem;
    default:
      return nullptr;
  }
}

// The TLS-GROUP capability through which libssl learns of the group: TLS 1.3 only, no DTLS.
int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (strcasecmp(capability, "TLS-GROUP") != 0) return 1;  // nothing else to offer
  static char name[] = "X25519MLKEM768";
  static char algorithm[] = "QM-X25519MLKEM768";
  static unsigned id = kGroupId;
  static unsigned security_bits = kSecurityBits;
  static int min_tls = TLS1_3_VERSION, max_tls = 0, min_dtls = -1, max_dtls = -1;
  static unsigned is_kem = 1;
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof(name)),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, algorithm, sizeof(algorithm)),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, algorithm, sizeof(algorithm)),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_END};
  return cb(params, arg);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, entry(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, entry(get_capabilities)},
    {0, nullptr}};

int provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provctx) {
  *out = kProviderFunctions;
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

bool library_has_group() {
  return OPENSSL_version_major() > 3 ||
         (OPENSSL_version_major() == 3 && OPENSSL_version_minor() >= 5);
}

// The providers stay loaded for the life of the process; keeping their handles keeps them
// reachable after libcrypto's own clean-up at exit (volatile, so the stores are not dropped).
OSSL_PROVIDER* volatile g_hybrid = nullptr;
OSSL_PROVIDER* volatile g_default = nullptr;

bool load_once() {
  if (!library_has_group()) {
    if (!OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init)) return false;
    g_hybrid = OSSL_PROVIDER_load(nullptr, kProviderName);
    if (g_hybrid == nullptr) return false;
  }
  g_default = OSSL_PROVIDER_load(nullptr, "default");
  return g_default != nullptr;
}

}  // namespace

bool load() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

bool restrict_to_hybrid(SSL_CTX* ctx) {
  return load() && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set1_groups_list(ctx, kGroupName) == 1;
}

}  // namespace qm::pqtls
