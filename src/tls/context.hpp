#pragma once
// What a built TLS context carries, and a way to keep the objects its
// callbacks read alive for exactly as long as the SSL_CTX itself.

#include <openssl/ssl.h>

#include <memory>

namespace qm {

struct TLSContext {
  std::shared_ptr<SSL_CTX> ctx;
  // Dynamic record sizing (small records first, full-size ones after the first
  // ~128 KiB) is done by the TLS stream; false when the custom text turns it off.
  bool dynamicRecordSizing = true;
};

// Stores one T per SSL_CTX in its ex_data; OpenSSL deletes it when the last
// reference to the context goes, so SSL objects that outlive the TLSContext
// that made them still find their callbacks' data.
template <class T>
class CtxData {
 public:
  // Hands `data` over to `ctx` (replacing any earlier one); nullptr when
  // OpenSSL could not store it.
  static T* attach(SSL_CTX* ctx, std::unique_ptr<T> data) {
    T* old = get(ctx);
    if (SSL_CTX_set_ex_data(ctx, index(), data.get()) != 1) return nullptr;
    delete old;
    return data.release();
  }
  static T* get(const SSL_CTX* ctx) { return static_cast<T*>(SSL_CTX_get_ex_data(ctx, index())); }

 private:
  static int index() {
    static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &destroy);
    return idx;
  }
  static void destroy(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/,
                      long /*argl*/, void* /*argp*/) {
    delete static_cast<T*>(ptr);
  }
};

}  // namespace qm
