// What a test may change about the steps that go over the network: the push
// and the upload. The program runs with the defaults; both sides compile
// these, since the table of steps passes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// What a test may change about a push.
struct PushSettings {
    // Name resolution and connecting, together; and the longest time with no
    // byte moving either way. Local paths have neither.
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds idle_limit{60'000};
    // The longest exchange with the SSH agent (an SSH remote).
    std::chrono::milliseconds agent_limit{10'000};
    // The SSH client configuration's value of a keyword for a host alias;
    // empty text when it sets none. sshconfig::lookup when not set.
    std::function<std::string(const std::string& alias, const std::string& keyword)> ssh_config;
    // The system's known-hosts file, used beside the one under HOME.
    std::string system_known_hosts = "/etc/ssh/ssh_known_hosts";
};

// What a test may change about an upload.
struct PublishSettings {
    // Name resolution and connecting, together.
    std::chrono::milliseconds connect_limit{10'000};
    // Starting the remote command until its first status byte.
    std::chrono::milliseconds start_limit{10'000};
    // The longest wait with no byte moving, in the handshake, the
    // authentication and the exchange: a server that stops answering ends
    // the upload instead of freezing the terminal.
    std::chrono::milliseconds idle_limit{60'000};
    // The longest exchange with the SSH agent: listing its keys, a signature.
    std::chrono::milliseconds agent_limit{10'000};
    // The SSH client configuration's value of a keyword for a host alias
    // (sshconfig::lookup when not set).
    std::function<std::string(const std::string& alias, const std::string& keyword)> ssh_config;
    // The system's known-hosts file, used beside .ssh/known_hosts in the home
    // directory.
    std::string system_known_hosts = "/etc/ssh/ssh_known_hosts";
};
