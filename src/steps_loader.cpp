// The program's side of the steps: each operation loads the module on first
// use and calls through its table. A module that cannot be loaded makes the
// operation fail with the reason, like any other failure of it.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "journal.h"
#include "page.h"
#include "posix/posix.h"
#include "publish.h"
#include "push.h"
#include "steps.h"

namespace {

struct Loaded {
    const Steps* steps = nullptr;
    std::string failure;
};

Loaded load() {
    auto exe = posix::executable_path();
    if (!exe) return {nullptr, "unable to find the program's own path"};
    const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
    // Beside the program in the build tree; under the library directory once
    // installed.
    std::string failure;
    for (const std::filesystem::path& file :
         {dir / FENWO_STEPS_MODULE, dir / FENWO_STEPS_INSTALLED}) {
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (failure.empty()) failure = ::dlerror();
            continue;
        }
        auto entry = reinterpret_cast<const Steps* (*)()>(::dlsym(handle, "fenwo_steps"));
        const Steps* steps = entry ? entry() : nullptr;
        if (!steps || steps->size != sizeof(Steps) || steps->version != kStepsVersion)
            return {nullptr, file.string() + " belongs to another build of fenwo"};
        return {steps, {}};
    }
    return {nullptr, failure};
}

const Loaded& loaded() {
    static const Loaded l = load();
    return l;
}

Error unable_to_load(const char* operation) {
    return Error{std::string(operation) +
                 ": unable to load the program's steps: " + loaded().failure};
}

}  // namespace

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

std::optional<Error> remotePush(const model& m) {
    if (!loaded().steps) return unable_to_load("remotePush");
    return loaded().steps->remotePush(m);
}

std::optional<Error> scpPublish(PageReader& page, const model& m, const PublishSettings& settings) {
    if (!loaded().steps) return unable_to_load("scpPublish");
    return loaded().steps->scpPublish(page, m, settings);
}
