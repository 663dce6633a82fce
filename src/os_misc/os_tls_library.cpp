// Loads the system's OpenSSL 3 once per process and resolves the functions of
// the TLS connection code into one table.
#include "os_misc/os_tls_library.h"

#include <dlfcn.h>
#include <pthread.h>

#include "base/zorv_base.h"
#include "os_misc/os_calls.h"

namespace ZORV {
namespace os {

namespace {

// The versioned names: a libssl.so of another major version is a different
// interface and is never loaded by mistake.
const char kSslLibrary[] = "libssl.so.3";
const char kCryptoLibrary[] = "libcrypto.so.3";
// Every function the table holds exists since 3.0; binding to that version
// keeps a later 3.x from handing a changed variant of one of them.
const char kSymbolVersion[] = "OPENSSL_3.0.0";

TlsLibrary gLibrary;
bool gLoaded = false;
pthread_once_t gLoadOnce = PTHREAD_ONCE_INIT;

template <typename Function>
bool resolve(void* handle, const char* name, Function* entry) {
    void* address = dlvsym(handle, name, kSymbolVersion);
    *entry = reinterpret_cast<Function>(address);
    return address != nullptr;
}

bool resolveSslFunctions(void* ssl, TlsLibrary* t) {
    return resolve(ssl, "TLS_client_method", &t->TLS_client_method) && resolve(ssl, "SSL_CTX_new", &t->SSL_CTX_new) &&
           resolve(ssl, "SSL_CTX_free", &t->SSL_CTX_free) && resolve(ssl, "SSL_CTX_ctrl", &t->SSL_CTX_ctrl) &&
           resolve(ssl, "SSL_CTX_get_security_level", &t->SSL_CTX_get_security_level) &&
           resolve(ssl, "SSL_CTX_set_security_level", &t->SSL_CTX_set_security_level) &&
           resolve(ssl, "SSL_CTX_set_verify", &t->SSL_CTX_set_verify) &&
           resolve(ssl, "SSL_CTX_set_default_verify_paths", &t->SSL_CTX_set_default_verify_paths) &&
           resolve(ssl, "SSL_CTX_get_cert_store", &t->SSL_CTX_get_cert_store) &&
           resolve(ssl, "SSL_new", &t->SSL_new) && resolve(ssl, "SSL_free", &t->SSL_free) &&
           resolve(ssl, "SSL_set_bio", &t->SSL_set_bio) && resolve(ssl, "SSL_ctrl", &t->SSL_ctrl) &&
           resolve(ssl, "SSL_get0_param", &t->SSL_get0_param) && resolve(ssl, "SSL_connect", &t->SSL_connect) &&
           resolve(ssl, "SSL_read_ex", &t->SSL_read_ex) && resolve(ssl, "SSL_write_ex", &t->SSL_write_ex) &&
           resolve(ssl, "SSL_shutdown", &t->SSL_shutdown) && resolve(ssl, "SSL_get_error", &t->SSL_get_error) &&
           resolve(ssl, "SSL_get_verify_result", &t->SSL_get_verify_result) &&
           resolve(ssl, "SSL_get0_peer_certificate", &t->SSL_get0_peer_certificate) &&
           resolve(ssl, "SSL_get_peer_cert_chain", &t->SSL_get_peer_cert_chain) &&
           resolve(ssl, "SSL_get_current_cipher", &t->SSL_get_current_cipher) &&
           resolve(ssl, "SSL_CIPHER_get_cipher_nid", &t->SSL_CIPHER_get_cipher_nid) &&
           resolve(ssl, "SSL_CIPHER_get_auth_nid", &t->SSL_CIPHER_get_auth_nid);
}

bool resolveCryptoFunctions(void* crypto, TlsLibrary* t) {
    return resolve(crypto, "X509_VERIFY_PARAM_set1_host", &t->X509_VERIFY_PARAM_set1_host) &&
           resolve(crypto, "X509_VERIFY_PARAM_set1_ip_asc", &t->X509_VERIFY_PARAM_set1_ip_asc) &&
           resolve(crypto, "X509_VERIFY_PARAM_set_hostflags", &t->X509_VERIFY_PARAM_set_hostflags) &&
           resolve(crypto, "X509_get_ext_d2i", &t->X509_get_ext_d2i) && resolve(crypto, "X509_free", &t->X509_free) &&
           resolve(crypto, "X509_STORE_add_cert", &t->X509_STORE_add_cert) &&
           resolve(crypto, "PEM_read_bio_X509_AUX", &t->PEM_read_bio_X509_AUX) &&
           resolve(crypto, "BIO_new_mem_buf", &t->BIO_new_mem_buf) && resolve(crypto, "BIO_free", &t->BIO_free) &&
           resolve(crypto, "GENERAL_NAMES_free", &t->GENERAL_NAMES_free) &&
           resolve(crypto, "OPENSSL_sk_num", &t->OPENSSL_sk_num) &&
           resolve(crypto, "OPENSSL_sk_value", &t->OPENSSL_sk_value) &&
           resolve(crypto, "ERR_clear_error", &t->ERR_clear_error) &&
           resolve(crypto, "ERR_peek_error", &t->ERR_peek_error) &&
           resolve(crypto, "ERR_get_error_all", &t->ERR_get_error_all) && resolve(crypto, "ERR_new", &t->ERR_new) &&
           resolve(crypto, "ERR_set_debug", &t->ERR_set_debug) && resolve(crypto, "ERR_set_error", &t->ERR_set_error) &&
           resolve(crypto, "BIO_get_new_index", &t->BIO_get_new_index) &&
           resolve(crypto, "BIO_meth_new", &t->BIO_meth_new) && resolve(crypto, "BIO_meth_free", &t->BIO_meth_free) &&
           resolve(crypto, "BIO_meth_set_write", &t->BIO_meth_set_write) &&
           resolve(crypto, "BIO_meth_set_read", &t->BIO_meth_set_read) &&
           resolve(crypto, "BIO_meth_set_ctrl", &t->BIO_meth_set_ctrl) && resolve(crypto, "BIO_new", &t->BIO_new) &&
           resolve(crypto, "BIO_set_data", &t->BIO_set_data) && resolve(crypto, "BIO_get_data", &t->BIO_get_data) &&
           resolve(crypto, "BIO_set_init", &t->BIO_set_init) && resolve(crypto, "BIO_set_flags", &t->BIO_set_flags) &&
           resolve(crypto, "BIO_clear_flags", &t->BIO_clear_flags);
}

// RTLD_LOCAL: OpenSSL's names stay out of the global scope, where they could
// meet those of another copy the host has loaded. A failed attempt unloads
// what it loaded; a successful one keeps both libraries for good.
void loadOnce() {
    void* crypto = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!crypto) return;
    void* ssl = dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL);
    TlsLibrary table{};
    if (ssl && resolveCryptoFunctions(crypto, &table) && resolveSslFunctions(ssl, &table)) {
        gLibrary = table;
        gLoaded = true;
        return;
    }
    if (ssl) dlclose(ssl);
    dlclose(crypto);
}

}  // namespace

int loadTlsLibrary(const TlsLibrary** library) {
    ZORV::os::calls().once(&gLoadOnce, loadOnce);
    *library = gLoaded ? &gLibrary : nullptr;
    return gLoaded ? ZORV_OK : ZORV_ERR_NET_TLS_UNAVAILABLE;
}

}  // namespace os
}  // namespace ZORV
