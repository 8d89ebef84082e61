// The temporary files of the page's upload (the page goes up under a
// temporary name and is renamed over index.html): the name picked for each
// upload, and the names noted, in the journal's git directory, before each
// upload starts, so that the next good upload to the same place removes one
// that a run cut short or killed left there. Only names this journal's uploads
// made are ever removed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace upload_temporaries {

// A name no other upload picks: the page's name behind a dot, so that a
// listing of the directory hides it while it is written, and 64 random bits.
std::string temporary_name();

// Whether `name` is one that temporary_name() makes.
bool is_temporary_name(std::string_view name);

// The names noted for one publish target ("alias:directory") in `file`
// (lines of a name, a tab and the target). With no file, nothing is noted.
class Noted {
  public:
    Noted(std::filesystem::path file, std::string target);

    // Notes `name`; before the upload that uses it starts.
    void add(const std::string& name);
    // The names noted for the target, but `except`.
    std::vector<std::string> others(const std::string& except) const;
    // Forgets `names`, which are gone from the host.
    void forget(const std::vector<std::string>& names);

  private:
    struct Entry {
        std::string name, target;
    };
    std::vector<Entry> read() const;
    void write(const std::vector<Entry>& entries) const;

    std::filesystem::path file_;
    std::string target_;
};

}  // namespace upload_temporaries
