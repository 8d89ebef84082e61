// The system's TLS roots are loaded when libgit2 first sets up a TLS session,
// not at its set-up, and certificates are checked just as before.
#include <git2.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "git_servers.h"
#include "gitrepo.h"
#include "support.h"

namespace {

// Connects to `url` for a fetch; libgit2's failure, or "" on success.
std::string connect(const std::string& url) {
    git_remote* raw = nullptr;
    if (git_remote_create_detached(&raw, url.c_str()) != 0) return gitrepo::git_cause();
    gitrepo::Remote remote(raw);
    git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
    if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr) != 0)
        return gitrepo::git_cause();
    git_remote_disconnect(remote.get());
    return "";
}

TEST(TlsRoots, WaitForTheFirstTlsSessionWhichChecksTheCertificateAsBefore) {
    testsupport::TempDir dir;
    testsupport::make_bare_repo(dir.path() / "r.git");
    testsupport::GitServer server(testsupport::GitServer::Kind::https, dir.path());

    gitrepo::init_libgit2();
    EXPECT_FALSE(gitrepo::tls_roots_loaded()) << "the set-up loaded the system's roots";
    // A system without a CA bundle (no ca-certificates) has none to wait:
    // the first session then loads nothing, and still refuses.
    const bool system_bundle = gitrepo::tls_roots_waiting();
    if (!system_bundle) std::cerr << "this system has no CA bundle for libgit2 to load\n";

    // The server's certificate is self-signed: the system's roots refuse it.
    std::string refused = connect(server.url("r.git"));
    EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
    EXPECT_EQ(gitrepo::tls_roots_loaded(), system_bundle);
    EXPECT_FALSE(gitrepo::tls_roots_waiting());

    EXPECT_NE(refused.find("not correctly signed by the trusted CA"), std::string::npos) << refused;

    // Trusted by name, its chain is accepted (mbedTLS then still refuses
    // the certificate's name, which holds no address): the handshake checks
    // the chain that libgit2's option sets.
    ASSERT_EQ(
        git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.certificate().c_str(), nullptr), 0);
    std::string trusted = connect(server.url("r.git"));
    EXPECT_EQ(trusted.find("not correctly signed by the trusted CA"), std::string::npos) << trusted;
}

}  // namespace
