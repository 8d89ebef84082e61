// The prompt state and the note record that the journal, the page and the
// publishing stage share. Needs nothing of the terminal layer: the widget
// state is held by a pointer whose copy and free functions come from where it
// was made, so the journal and the page build and test without lib/tui.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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

// Text in one machine word: empty, a date of the form YYYY-MM-DD packed into
// the word, a pointer to the length and the bytes (malloc's, so its low two
// bits are clear), or such a pointer into a block of texts shared by many
// (shifted up two bits, with the second bit set). A journal read back is a
// list of these, two a note, where two std::strings would take 64 bytes a
// note before the text and a read of a million notes would hold the list in
// more than twice its text.
class CompactText {
  public:
    // Where many texts made one after the other are put side by side: in
    // blocks of a mebibyte, each freed with the last text in it, where an
    // allocation of its own would cost a text of 50 bytes 14 more.
    class Blocks {
      public:
        Blocks() = default;
        Blocks(const Blocks&) = delete;
        Blocks& operator=(const Blocks&) = delete;
        ~Blocks() {
            if (block_) release(block_);
        }

      private:
        friend class CompactText;
        // Room for `n` bytes in the current block, or none for a text too
        // long for a block, or when no block can be had.
        unsigned char* take(size_t n) {
            if (n > kBlock - kBlockHead) return nullptr;
            if (!block_ || used_ + n > kBlock) {
                auto* fresh = static_cast<unsigned char*>(std::aligned_alloc(kBlock, kBlock));
                // A pointer into a block is kept shifted up two bits.
                if (reinterpret_cast<std::uintptr_t>(fresh) >> 62) {
                    std::free(fresh);
                    fresh = nullptr;
                }
                if (!fresh) return nullptr;
                new (fresh) std::atomic<size_t>(1);  // this one's hold on it
                if (block_) release(block_);
                block_ = fresh;
                used_ = kBlockHead;
            }
            unsigned char* at = block_ + used_;
            used_ += n;
            refs(block_).fetch_add(1, std::memory_order_relaxed);
            return at;
        }
        unsigned char* block_ = nullptr;
        size_t used_ = 0;
    };

    CompactText() = default;
    CompactText(std::string_view s) : w_(encode(s)) {}
    CompactText(const std::string& s) : CompactText(std::string_view(s)) {}
    CompactText(const char* s) : CompactText(std::string_view(s)) {}
    // `s`, put in `blocks` where it fits.
    CompactText(std::string_view s, Blocks& blocks) : w_(encode(s, &blocks)) {}
    CompactText(const CompactText& o) : w_(o.is_heap() ? encode(o.view()) : o.w_) {
        if (is_shared()) refs(block_of(shared())).fetch_add(1, std::memory_order_relaxed);
    }
    CompactText(CompactText&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
    CompactText& operator=(CompactText o) noexcept {
        std::swap(w_, o.w_);
        return *this;
    }
    ~CompactText() {
        if (is_heap())
            std::free(heap());
        else if (is_shared())
            release(block_of(shared()));
    }

    bool empty() const { return w_ == 0; }
    size_t size() const { return w_ & 1 ? kDate : view().size(); }
    std::string str() const {
        if (!(w_ & 1)) return std::string(view());
        std::string s = "0000-00-00";
        for (size_t i = 0, d = 0; i < s.size(); ++i)
            if (s[i] != '-') s[i] = char('0' + ((w_ >> (1 + 4 * d++)) & 0xf));
        return s;
    }
    // The text without a copy where it is stored as bytes; a packed date is
    // written into `scratch` and viewed there.
    std::string_view view(std::string& scratch) const {
        if (w_ & 1) return scratch = str();
        return view();
    }
    operator std::string() const { return str(); }
    std::string substr(size_t pos, size_t n = std::string::npos) const {
        return str().substr(pos, n);
    }

    friend bool operator==(const CompactText& a, const CompactText& b) {
        return a.w_ == b.w_ || (a.by_pointer() && b.by_pointer() && a.view() == b.view());
    }
    friend bool operator==(const CompactText& a, std::string_view b) {
        return a.by_pointer() ? a.view() == b : a.str() == b;
    }
    friend bool operator==(const CompactText& a, const std::string& b) {
        return a == std::string_view(b);
    }
    friend bool operator==(const CompactText& a, const char* b) { return a == std::string_view(b); }

  private:
    static constexpr size_t kDate = 10;
    static constexpr std::uint32_t kBig = UINT32_MAX;
    static constexpr size_t kBlock = size_t(1) << 20;
    static constexpr unsigned char kLongShared = 255;
    // The block's count of texts in it (and of the Blocks still filling it).
    static constexpr size_t kBlockHead = sizeof(std::atomic<size_t>);

    static std::atomic<size_t>& refs(unsigned char* block) {
        return *std::launder(reinterpret_cast<std::atomic<size_t>*>(block));
    }
    static void release(unsigned char* block) {
        if (refs(block).fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(block);
    }
    static unsigned char* block_of(unsigned char* text) {
        return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(text) &
                                                ~std::uintptr_t(kBlock - 1));
    }

    static std::uint64_t encode(std::string_view s, Blocks* blocks = nullptr) {
        if (s.empty()) return 0;
        if (std::uint64_t packed = pack_date(s)) return packed;
        const bool big = s.size() >= kBig;
        // In a block, a length below kLongShared is one byte.
        const size_t shared_head = s.size() < kLongShared ? 1 : 1 + sizeof(std::uint32_t);
        if (unsigned char* p = blocks && !big ? blocks->take(shared_head + s.size()) : nullptr) {
            if (shared_head == 1) {
                *p = static_cast<unsigned char>(s.size());
            } else {
                *p = kLongShared;
                const std::uint32_t n = std::uint32_t(s.size());
                std::memcpy(p + 1, &n, sizeof n);
            }
            std::memcpy(p + shared_head, s.data(), s.size());
            return std::uint64_t(reinterpret_cast<std::uintptr_t>(p)) << 2 | 2;
        }
        const size_t head =
            big ? sizeof(std::uint32_t) + sizeof(std::uint64_t) : sizeof(std::uint32_t);
        auto* p = static_cast<unsigned char*>(std::malloc(head + s.size()));
        if (!p) throw std::bad_alloc();
        const std::uint32_t n = big ? kBig : std::uint32_t(s.size());
        std::memcpy(p, &n, sizeof n);
        if (big) {
            const std::uint64_t full = s.size();
            std::memcpy(p + sizeof n, &full, sizeof full);
        }
        std::memcpy(p + head, s.data(), s.size());
        return reinterpret_cast<std::uintptr_t>(p);
    }
    // The eight digits of YYYY-MM-DD as four bits each above a set low bit,
    // which no pointer to the heap has; 0 for any other text.
    static std::uint64_t pack_date(std::string_view s) {
        if (s.size() != kDate || s[4] != '-' || s[7] != '-') return 0;
        std::uint64_t w = 1;
        int shift = 1;
        for (size_t i = 0; i < kDate; ++i) {
            if (i == 4 || i == 7) continue;
            if (s[i] < '0' || s[i] > '9') return 0;
            w |= std::uint64_t(s[i] - '0') << shift;
            shift += 4;
        }
        return w;
    }
    bool is_heap() const { return w_ != 0 && !(w_ & 3); }
    bool by_pointer() const { return is_heap() || is_shared(); }
    bool is_shared() const { return (w_ & 3) == 2; }
    unsigned char* heap() const { return reinterpret_cast<unsigned char*>(std::uintptr_t(w_)); }
    unsigned char* shared() const {
        return reinterpret_cast<unsigned char*>(std::uintptr_t(w_ >> 2));
    }
    // The bytes of text held by pointer; empty for the other kinds, with a
    // pointer that may be handed to memcpy and the like.
    std::string_view view() const {
        if (is_shared()) {
            const unsigned char* at = shared();
            if (*at != kLongShared) return {reinterpret_cast<const char*>(at + 1), *at};
            std::uint32_t n;
            std::memcpy(&n, at + 1, sizeof n);
            return {reinterpret_cast<const char*>(at + 1 + sizeof n), n};
        }
        if (!is_heap()) return std::string_view("", 0);
        std::uint32_t n;
        std::memcpy(&n, heap(), sizeof n);
        if (n != kBig) return {reinterpret_cast<const char*>(heap() + sizeof n), n};
        std::uint64_t full;
        std::memcpy(&full, heap() + sizeof n, sizeof full);
        return {reinterpret_cast<const char*>(heap() + sizeof n + sizeof full), size_t(full)};
    }

    std::uint64_t w_ = 0;
};

// One note as read back: the author date (YYYY-MM-DD at the commit's own offset)
// and the commit message byte for byte.
struct gitMessage {
    CompactText Date;
    CompactText Message;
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
