// A private tmux server with one window running a shell: the real terminal
// the end-to-end tests type into and read back from.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

class Tmux {
  public:
    // Starts a server of its own (its own socket, no configuration file) with
    // one window of `width` x `height` running /bin/sh with the prompt "$ ".
    Tmux(int width, int height, const std::string& home);
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // send-keys with tmux key names ("Enter", "C-c", "M-Enter").
    void keys(const std::vector<std::string>& names);
    // send-keys -l: the text as it stands, byte for byte.
    void literal(const std::string& text);
    // Closes the window's terminal under what runs in it, as closing a
    // terminal emulator does (its processes get SIGHUP, their reads fail),
    // and starts a new shell in it.
    void hang_up();
    // The window's lines, with the escape sequences of their styles (-e) or
    // as plain text.
    std::string screen(bool styles = false);
    // Whether the window's cursor is shown (DECTCEM).
    bool cursor_shown();

    // Polls the window until `ready` holds for its contents or `timeout`
    // passes; returns whether it held. The last contents stay in `last`.
    bool wait_for(const std::function<bool(const std::string&)>& ready, bool styles = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_text(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string last;

  private:
    std::string tmux(const std::vector<std::string>& args);
    std::string socket_;
    std::map<std::string, std::string> env_;
};

// Polls `ready` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The lines of a captured screen.
std::vector<std::string> lines(const std::string& screen);

}  // namespace e2e
