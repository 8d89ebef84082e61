// The program's side of the steps: the module is found and its build
// identity read from the file at start-up, loaded on a thread of its own once
// the first frame is drawn, and each operation calls through its table. A
// module that fails to load makes the operation fail with the reason, like
// any other failure of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__ELF__)
#include <link.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "build_id.h"
#include "journal.h"
#include "page.h"
#include "posix/posix.h"
#include "push.h"
#include "scp_publish.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;

struct Loaded {
    const Steps* steps = nullptr;
    std::string failure;
};

// The module findSteps settled on.
std::string g_module;
std::promise<Loaded> g_loading;
std::shared_future<Loaded> g_load;
std::jthread g_loader;

// `build` is empty for a module that carries no identity.
std::string another_build(const std::string& module, std::string_view build) {
    const std::string its = build.empty() ? "no build identity" : "build " + std::string(build);
    return module + " is of another build of fenwo (" + its + ", the program's is build " +
           FENWO_BUILD_ID "): build both again, or install them together with cmake --install";
}

#if defined(__ELF__)
bool read_at(int fd, void* into, std::size_t size, off_t at) {
    return ::pread(fd, into, size, at) == ssize_t(size);
}

// The build identity in the module's note, read from the file's note
// segments: a few small reads, nothing mapped or run. Empty when the file
// has no such note.
std::expected<std::string, std::string> read_build(const std::string& module) {
    posix::UniqueFd fd(::open(module.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::strerror(errno));
    ElfW(Ehdr) header;
    if (!read_at(fd.get(), &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)))
        return std::unexpected("not a shared object of this machine");
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (!read_at(fd.get(), segments.data(), segments.size() * sizeof(ElfW(Phdr)),
                 off_t(header.e_phoff)))
        return std::unexpected("its program headers are cut short");
    for (const ElfW(Phdr) & segment : segments) {
        if (segment.p_type != PT_NOTE || segment.p_filesz > 65536) continue;
        std::vector<char> notes(segment.p_filesz);
        if (!read_at(fd.get(), notes.data(), notes.size(), off_t(segment.p_offset)))
            return std::unexpected("its notes are cut short");
        const std::size_t align = segment.p_align == 8 ? 8 : 4;
        auto padded = [&](std::size_t n) { return (n + align - 1) / align * align; };
        for (std::size_t at = 0; at + sizeof(ElfW(Nhdr)) <= notes.size();) {
            ElfW(Nhdr) note;
            std::memcpy(&note, notes.data() + at, sizeof note);
            const std::size_t name = at + sizeof note;
            const std::size_t desc = name + padded(note.n_namesz);
            if (desc + note.n_descsz > notes.size()) break;
            if (note.n_type == kStepsNoteType && note.n_namesz == sizeof kStepsNoteName &&
                std::memcmp(notes.data() + name, kStepsNoteName, sizeof kStepsNoteName) == 0)
                return std::string(notes.data() + desc, note.n_descsz);
            at = desc + padded(note.n_descsz);
        }
    }
    return std::string();
}
#endif

Loaded load() {
    if (g_module.empty())
        if (auto missing = findSteps()) return {nullptr, missing->text};
    void* handle = ::dlopen(g_module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {nullptr, ::dlerror()};
    // Checked again before any of its code runs: the file may have been
    // replaced since start-up, and elsewhere than ELF this is the only check.
    auto build = static_cast<const char*>(::dlsym(handle, "fenwo_steps_build"));
    if (!build || std::strcmp(build, FENWO_BUILD_ID) != 0)
        return {nullptr, another_build(g_module, build ? build : "")};
    auto entry =
        reinterpret_cast<const Steps* (*)(const StepsHost*)>(::dlsym(handle, "fenwo_steps"));
    if (!entry) return {nullptr, g_module + " has no table of steps"};
    const StepsHost host{posix::own_abrupt_exit_registry()};
    return {entry(&host), {}};
}

const Loaded& loaded() {
    if (!g_load.valid()) loadStepsInBackground();
    return g_load.get();
}

Error unable_to_load(const char* operation) {
    return Error{std::string(operation) +
                 ": unable to load the program's steps: " + loaded().failure};
}

}  // namespace

std::optional<Error> findSteps() {
    auto exe = posix::executable_path();
    if (!exe) return Error{"unable to find the program's own path to find its steps beside it"};
    const fs::path dir = fs::path(*exe).parent_path();
    // Beside the program in the build tree; under the library directory once
    // installed.
    const std::string tried[] = {(dir / FENWO_STEPS_MODULE).string(),
                                 (dir / FENWO_STEPS_INSTALLED).lexically_normal().string()};
    for (const std::string& module : tried) {
        if (::access(module.c_str(), F_OK) != 0) continue;
#if defined(__ELF__)
        auto build = read_build(module);
        if (!build)
            return Error{"unable to read the build identity of " + module + ": " + build.error()};
        if (*build != FENWO_BUILD_ID) return Error{another_build(module, *build)};
#endif
        // Elsewhere the identity is checked only when the module is loaded.
        g_module = module;
        return std::nullopt;
    }
    return Error{"unable to find the program's steps: neither " + tried[0] + " nor " + tried[1] +
                 " exists; install fenwo with cmake --install, or keep " FENWO_STEPS_MODULE
                 " beside the program"};
}

void loadStepsInBackground(const std::string& gitDir, bool publishing) {
    if (g_load.valid()) return;
    g_load = g_loading.get_future().share();
    auto run = [gitDir, publishing](bool ahead) {
        Loaded done = load();
        const Steps* steps = done.steps;
        g_loading.set_value(std::move(done));
        // The steps may run meanwhile: what is prepared, they wait for.
        if (ahead && steps && steps->prepare && !gitDir.empty()) steps->prepare(gitDir, publishing);
    };
    try {
        g_loader = std::jthread(run, true);
    } catch (const std::system_error&) {
        // No thread to be had: loaded here, and nothing is prepared ahead.
        run(false);
    }
}

void joinStepsLoad() {
    if (g_loader.joinable()) g_loader.join();
}

std::optional<Error> saveMessage(const model& m) {
    if (!loaded().steps) return unable_to_load("saveMessage");
    return loaded().steps->saveMessage(m);
}

std::pair<gitMessages, std::optional<Error>> getMessages(const model& m) {
    if (!loaded().steps) return {{}, unable_to_load("getMessages")};
    return loaded().steps->getMessages(m);
}

std::expected<std::string, Error> generateHtml(const model& m) {
    if (!loaded().steps) return std::unexpected(unable_to_load("generateHtml"));
    return loaded().steps->generateHtml(m);
}

std::shared_ptr<PushConnection> connectPush(const model& m, const PushSettings& settings) {
    if (!loaded().steps) return nullptr;
    return loaded().steps->connectPush(m, settings);
}

std::optional<Error> remotePush(const model& m, PushConnection* ahead,
                                const PushSettings& settings) {
    if (!loaded().steps) return unable_to_load("remotePush");
    return loaded().steps->remotePush(m, ahead, settings);
}

std::shared_ptr<UploadConnection> connectUpload(const model& m, const PublishSettings& settings) {
    if (!loaded().steps) return nullptr;
    return loaded().steps->connectUpload(m, settings);
}

std::optional<Error> scpPublish(PageReader& page, UploadConnection& connection) {
    if (!loaded().steps) return unable_to_load("scpPublish");
    return loaded().steps->scpPublish(page, connection);
}
