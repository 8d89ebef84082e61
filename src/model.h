// The prompt state and the note record that the journal, the page and the
// publishing stage share. Needs nothing of the terminal layer: the widget
// state is held by a pointer whose copy and free functions come from where it
// was made, so the journal and the page build and test without lib/tui.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace tui {
class TextInput;
struct Msg;
}  // namespace tui

// What the event loop hands to the handlers and takes back: tui::MsgPtr and
// tui::Cmd, spelled out so that this header needs no terminal header.
using Event = std::shared_ptr<const tui::Msg>;
using Command = std::function<Event()>;

// One note as read back: the author date (YYYY-MM-DD at the commit's own offset)
// and the commit message byte for byte.
struct gitMessage {
    std::string Date;
    std::string Message;
    friend bool operator==(const gitMessage&, const gitMessage&) = default;
};
using gitMessages = std::vector<gitMessage>;

// A T held by value without this header seeing T: copies are deep, moves
// take the pointer. Empty until made with make(), where T is complete.
template <class T>
class Boxed {
  public:
    Boxed() = default;
    template <class... A>
    static Boxed make(A&&... args) {
        Boxed b;
        b.p_ = new T(std::forward<A>(args)...);
        b.clone_ = [](const T* p) { return new T(*p); };
        b.free_ = [](T* p) { delete p; };
        return b;
    }
    Boxed(const Boxed& o) : p_(o.p_ ? o.clone_(o.p_) : nullptr), clone_(o.clone_), free_(o.free_) {}
    Boxed(Boxed&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), clone_(o.clone_), free_(o.free_) {}
    Boxed& operator=(Boxed o) noexcept {
        std::swap(p_, o.p_);
        std::swap(clone_, o.clone_);
        std::swap(free_, o.free_);
        return *this;
    }
    ~Boxed() {
        if (p_) free_(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_; }
    const T* operator->() const { return p_; }

  private:
    T* p_ = nullptr;
    T* (*clone_)(const T*) = nullptr;
    void (*free_)(T*) = nullptr;
};

// The prompt state, passed by value into every handler and operation.
struct model {
    Boxed<tui::TextInput> input;  // the line the user types into
    std::string username;
    std::string hostname;
    std::string homeDir;
    std::string gitDir;
    std::string message;
    std::vector<gitMessage> gitMessages;
    std::optional<Error> err;
    std::string publish;
    bool publishing = false;

    // The handlers the event loop calls (in prompt.cpp). Update works on a
    // copy; the loop, which owns its state, gives it up with std::move.
    Command Init() const;
    std::pair<model, Command> Update(const Event& msg) const&;
    std::pair<model, Command> Update(const Event& msg) &&;
    std::string View() const;
};
