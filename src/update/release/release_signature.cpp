/*
 * Wraps OpenSSL's EVP interface to create Ed25519 keys, sign with them and check detached
 * signatures. Work with a private key starts from PEM text, which loadPrivateKey decodes anew on
 * each call, so no key is kept between calls. Verification starts instead from a raw 32-byte
 * public key, which ParseReleasePublicKey makes from hexadecimal. OpenSSL objects sit in CHandle
 * types paired with their free functions, and OpenSSL's failures come back as an Error built by
 * sslError or, from VerifyEd25519, as plain false.
 */
#include "update/release/release_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/base64.h"
#include "base/c_handle.h"
#include "base/text.h"

namespace dh {
namespace {

using PKey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = CHandle<BIO, BIO_free>;

// An error carrying OpenSSL's first queued reason, if any. The queue is
// emptied either way so that no stale entry reaches the next TLS user on
// this thread.
Error sslError(std::string_view what) {
  // ERR_get_error takes the oldest queued entry, usually the root cause. It must run before
  // ERR_clear_error, which would discard that entry.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// Never prompts for a passphrase: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

// Reads the first private key in the PEM text. The size limit also keeps the cast to int below in
// range, and the memory BIO reads pem in place, so pem must stay alive until the key has been
// decoded.
Result<PKey> loadPrivateKey(std::string_view pem) {
  if (pem.size() > 1024 * 1024) return Fail("read private key: too large for a key file");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(sslError("read private key"));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return Fail(sslError("read private key (an unencrypted PEM key is expected)"));
  // The PEM reader accepts RSA, EC and other key types as well, so the type is checked here,
  // before a caller relies on 32-byte keys and 64-byte signatures.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("read private key: not an Ed25519 key");
  }
  return key;
}

// Borrows key without taking ownership. OpenSSL takes the buffer's capacity in len and puts the
// number of bytes written there, so a result of another length is refused too.
Result<std::string> publicHex(EVP_PKEY* key) {
  unsigned char raw[kReleasePublicKeyBytes];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Fail(sslError("get public key"));
  }
  return HexEncode(raw, len);
}

}  // namespace

// Turns each pair of digits into one byte, high digit first: "a1" gives hi = 10 and lo = 1, so 10
// << 4 | 1 = 161. The exact length is checked first, which keeps the index 2 * i + 1 inside the
// text.
Result<std::string> ParseReleasePublicKey(std::string_view hex) {
  if (hex.size() != 2 * kReleasePublicKeyBytes) {
    return Fail("expected " + std::to_string(2 * kReleasePublicKeyBytes) +
                " hexadecimal digits, got " + std::to_string(hex.size()) + " characters");
  }
  std::string raw(kReleasePublicKeyBytes, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("non-hexadecimal character in the public key");
    raw[i] = static_cast<char>(hi << 4 | lo);
  }
  return raw;
}

// Gives one answer for a wrong size, an unusable key and a mismatch alike: false. Callers that
// need to tell these apart must check the sizes first, as VerifyReleaseSignature does.
bool VerifyEd25519(std::string_view publicKey, std::string_view data, std::string_view sig) {
  if (publicKey.size() != kReleasePublicKeyBytes || sig.size() != kReleaseSignatureBytes) {
    return false;
  }
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()),
                                       publicKey.size()));
  MdCtx md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Ed25519 verifies in one pass over the whole message (no pre-hash).
  const int rc =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A failed check may leave entries in the thread's error queue, so it is emptied here too. Just
  // 1 means a match; 0 and negative results are both refusals.
  ERR_clear_error();
  return rc == 1;
}

Result<void> VerifyReleaseSignature(std::string_view publicKey, std::string_view data,
                                    std::string_view signatureFile) {
  auto sig = DecodeBase64(signatureFile);
  if (!sig) return Fail(Error::Wrap("not base64", sig.error()));
  if (sig->size() != kReleaseSignatureBytes) {
    return Fail("expected a " + std::to_string(kReleaseSignatureBytes) +
                "-byte Ed25519 signature, got " + std::to_string(sig->size()) + " bytes");
  }
  // VerifyEd25519 would answer false for this as well, but the message would then blame the
  // signature instead of the key.
  if (publicKey.size() != kReleasePublicKeyBytes) return Fail("release key has the wrong size");
  if (!VerifyEd25519(publicKey, data, *sig)) return Fail("does not verify with the release key");
  return Ok();
}

Result<ReleaseKeyPair> GenerateReleaseKey() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(sslError("generate Ed25519 key"));
  }
  // The key generator allocated the object behind raw; from here the handle owns it, so the
  // returns below need no explicit free.
  PKey key(raw);
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments write the key unencrypted, the form loadPrivateKey
  // can read back, since noPassphrase refuses every prompt.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(sslError("encode private key"));
  }
  char* text = nullptr;
  // text points into the BIO's own buffer and has no terminating zero, so the PEM is copied by
  // length while bio is still alive.
  long len = BIO_get_mem_data(bio.get(), &text);
  ReleaseKeyPair pair;
  pair.PrivateKeyPEM.assign(text, static_cast<size_t>(len));
  auto pub = publicHex(key.get());
  if (!pub) return Fail(pub.error());
  pair.PublicKeyHex = *pub;
  return pair;
}

Result<std::string> ReleasePublicKeyHex(std::string_view privateKeyPEM) {
  auto key = loadPrivateKey(privateKeyPEM);
  if (!key) return Fail(key.error());
  return publicHex(key->get());
}

// Goes through the hexadecimal form and back, so the result has passed the same length check as a
// key given as text.
Result<std::string> ReleasePublicKey(std::string_view privateKeyPEM) {
  auto hex = ReleasePublicKeyHex(privateKeyPEM);
  if (!hex) return Fail(hex.error());
  return ParseReleasePublicKey(*hex);
}

// Ed25519 takes no separate digest, hence the null digest argument, and signs the whole message in
// a single call. The signature is deterministic: the same key and data give the same 64 bytes.
Result<std::string> SignEd25519(std::string_view privateKeyPEM, std::string_view data) {
  auto key = loadPrivateKey(privateKeyPEM);
  if (!key) return Fail(key.error());
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail(sslError("start signing"));
  }
  unsigned char sig[kReleaseSignatureBytes];
  size_t len = sizeof sig;
  if (EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      len != sizeof sig) {
    return Fail(sslError("sign"));
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

// The text returned decodes to the 64 raw bytes that VerifyReleaseSignature expects.
Result<std::string> SignRelease(std::string_view privateKeyPEM, std::string_view data) {
  auto sig = SignEd25519(privateKeyPEM, data);
  if (!sig) return Fail(sig.error());
  return EncodeBase64(*sig) + "\n";
}

}  // namespace dh
