// The system's OpenSSL 3, loaded at run time. The library does not link it: a
// machine without it still plays files and plain streams, and only the first
// secure connection asks the dynamic loader for it. Not part of the host
// interface; only the TLS connection code (os_tls.cpp) uses the table.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace ZORV {
namespace os {

// The few functions the TLS connection code calls, resolved at their
// OpenSSL 3.0 symbol versions. Each entry has the exact type of the function
// it stands for, so the compiler checks every call against OpenSSL's own
// declarations.
struct TlsLibrary {
    decltype(&::TLS_client_method) TLS_client_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_get_security_level) SSL_CTX_get_security_level;
    decltype(&::SSL_CTX_set_security_level) SSL_CTX_set_security_level;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
    decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_set_bio) SSL_set_bio;
    decltype(&::SSL_ctrl) SSL_ctrl;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::SSL_connect) SSL_connect;
    decltype(&::SSL_read_ex) SSL_read_ex;
    decltype(&::SSL_write_ex) SSL_write_ex;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
    decltype(&::SSL_get0_peer_certificate) SSL_get0_peer_certificate;
    decltype(&::SSL_get_peer_cert_chain) SSL_get_peer_cert_chain;
    decltype(&::SSL_get_current_cipher) SSL_get_current_cipher;
    decltype(&::SSL_CIPHER_get_cipher_nid) SSL_CIPHER_get_cipher_nid;
    decltype(&::SSL_CIPHER_get_auth_nid) SSL_CIPHER_get_auth_nid;
    decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
    decltype(&::X509_VERIFY_PARAM_set_hostflags) X509_VERIFY_PARAM_set_hostflags;
    decltype(&::X509_get_ext_d2i) X509_get_ext_d2i;
    decltype(&::X509_free) X509_free;
    decltype(&::X509_STORE_add_cert) X509_STORE_add_cert;
    decltype(&::PEM_read_bio_X509_AUX) PEM_read_bio_X509_AUX;
    decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
    decltype(&::BIO_free) BIO_free;
    decltype(&::GENERAL_NAMES_free) GENERAL_NAMES_free;
    decltype(&::OPENSSL_sk_num) OPENSSL_sk_num;
    decltype(&::OPENSSL_sk_value) OPENSSL_sk_value;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::ERR_peek_error) ERR_peek_error;
    decltype(&::ERR_get_error_all) ERR_get_error_all;
    decltype(&::ERR_new) ERR_new;
    decltype(&::ERR_set_debug) ERR_set_debug;
    decltype(&::ERR_set_error) ERR_set_error;
    decltype(&::BIO_get_new_index) BIO_get_new_index;
    decltype(&::BIO_meth_new) BIO_meth_new;
    decltype(&::BIO_meth_free) BIO_meth_free;
    decltype(&::BIO_meth_set_write) BIO_meth_set_write;
    decltype(&::BIO_meth_set_read) BIO_meth_set_read;
    decltype(&::BIO_meth_set_ctrl) BIO_meth_set_ctrl;
    decltype(&::BIO_new) BIO_new;
    decltype(&::BIO_set_data) BIO_set_data;
    decltype(&::BIO_get_data) BIO_get_data;
    decltype(&::BIO_set_init) BIO_set_init;
    decltype(&::BIO_set_flags) BIO_set_flags;
    decltype(&::BIO_clear_flags) BIO_clear_flags;
};

// The loaded table, loading it on the first call from any thread (later calls
// only read it). 0 with `*library` set, or ZORV_ERR_NET_TLS_UNAVAILABLE with
// `*library` null when libssl.so.3 / libcrypto.so.3 cannot be loaded or lack
// one of the functions; the outcome of the first attempt holds for the life
// of the process. The libraries stay loaded until the process ends: OpenSSL
// keeps per-thread and process-wide state that outlives any one connection.
int loadTlsLibrary(const TlsLibrary** library);

}  // namespace os
}  // namespace ZORV
