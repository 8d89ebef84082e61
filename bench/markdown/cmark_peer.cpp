// cmark loaded with dlopen: RTLD_DEEPBIND makes its calls to its own
// functions stay inside it rather than land in cmark-gfm's namesakes.
#include "cmark_peer.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace cmark_peer {
namespace {

constexpr int kUnsafe = 1 << 17;  // CMARK_OPT_UNSAFE: raw HTML as ours writes it

using ToHtml = char* (*)(const char*, std::size_t, int);
using Version = const char* (*)();

struct Library {
    ToHtml to_html = nullptr;
    Version version = nullptr;

    Library() {
#ifdef CMARK_LIBRARY
        void* handle = dlopen(CMARK_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle) return;
        to_html = reinterpret_cast<ToHtml>(dlsym(handle, "cmark_markdown_to_html"));
        version = reinterpret_cast<Version>(dlsym(handle, "cmark_version_string"));
        // Kept loaded for the whole run: the handle is never closed.
#endif
    }
};

const Library& library() {
    static const Library lib;
    return lib;
}

}  // namespace

bool available() {
    return library().to_html != nullptr;
}

const char* version() {
    return available() && library().version ? library().version() : "";
}

std::size_t to_html(std::string_view text) {
    char* html = library().to_html(text.data(), text.size(), kUnsafe);
    std::size_t n = std::char_traits<char>::length(html);
    std::free(html);
    return n;
}

}  // namespace cmark_peer
