// The system's TLS roots, loaded when the first TLS connection is set up
// rather than at libgit2's set-up.
//
// libgit2 (built with mbedTLS, as Debian ships it) parses the whole system CA
// bundle inside git_libgit2_init, and offers no way to skip that: a run that
// only records a note, or pushes over SSH, would pay several milliseconds for
// certificates it never uses. The two mbedTLS calls involved are taken over
// here, by ELF symbol interposition (this file is linked straight into every
// binary that holds the journal, so its definitions come before mbedTLS's):
// while the set-up runs, the bundle's path is only noted; the first TLS
// session to be set up loads it through libgit2's own option, and only then
// goes on. The faults that the certificate check finds are noted as well,
// for the push's own certificate check, which libgit2 gives only a yes or no.
// With another TLS backend, or where symbols do not interpose,
// nothing here is called and the roots are loaded as the library does it.
#include <dlfcn.h>
#include <git2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gitrepo.h"

namespace {

std::mutex mutex;
bool deferring = false;     // during git_libgit2_init
std::string deferred_file;  // the bundle libgit2 asked for meanwhile
std::atomic<bool> loaded{false};
thread_local std::optional<uint32_t> last_verify_flags;

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

constexpr int kMbedtlsFileIoError = -0x2900;  // MBEDTLS_ERR_X509_FILE_IO_ERROR

}  // namespace

extern "C" {

// mbedTLS: parses every certificate in `path` into `chain`. The types stay
// opaque here; nothing but the pointers is passed on.
__attribute__((visibility("default"))) int mbedtls_x509_crt_parse_file(void* chain,
                                                                       const char* path) {
    {
        std::lock_guard lock(mutex);
        if (deferring) {
            deferred_file = path ? path : "";
            return 0;  // an empty chain for now
        }
    }
    using Fn = int (*)(void*, const char*);
    static const Fn real = next<Fn>("mbedtls_x509_crt_parse_file");
    if (!real) return kMbedtlsFileIoError;
    int r = real(chain, path);
    if (r >= 0) loaded = true;
    return r;
}

// mbedTLS: the faults the certificate check found in the session's peer
// certificate, noted for this thread (see tls_verify_flags).
__attribute__((visibility("default"))) uint32_t mbedtls_ssl_get_verify_result(const void* ssl) {
    using Fn = uint32_t (*)(const void*);
    static const Fn real = next<Fn>("mbedtls_ssl_get_verify_result");
    if (!real) return UINT32_MAX;
    uint32_t flags = real(ssl);
    last_verify_flags = flags;
    return flags;
}

// mbedTLS: prepares one TLS session with a configuration, the point at which
// libgit2 is about to contact an https remote.
__attribute__((visibility("default"))) int mbedtls_ssl_setup(void* ssl, const void* conf) {
    gitrepo::load_tls_roots();
    using Fn = int (*)(void*, const void*);
    static const Fn real = next<Fn>("mbedtls_ssl_setup");
    if (!real) return -1;
    return real(ssl, conf);
}

}  // extern "C"

namespace gitrepo {

void init_libgit2_deferring_tls_roots() {
    {
        std::lock_guard lock(mutex);
        deferring = true;
    }
    git_libgit2_init();
    std::lock_guard lock(mutex);
    deferring = false;
}

void load_tls_roots() {
    // Held until the roots are in place, so a second session set up meanwhile
    // waits for them rather than going on with the empty chain.
    static std::mutex loading;
    std::lock_guard hold(loading);
    std::string file;
    {
        std::lock_guard lock(mutex);
        file = std::exchange(deferred_file, std::string());
    }
    // A failure leaves the chain empty, and the handshake then fails its
    // certificate check: nothing is trusted by mistake.
    if (!file.empty()) git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file.c_str(), nullptr);
}

bool tls_roots_loaded() {
    return loaded;
}

std::optional<uint32_t> tls_verify_flags() {
    return last_verify_flags;
}

bool tls_roots_waiting() {
    std::lock_guard lock(mutex);
    return !deferred_file.empty();
}

}  // namespace gitrepo
