// The status page: each note converted on its own, then filled into the page template.
#include "page.h"

#include "markdown/markdown.h"
#include "steps_guard.h"
#include "textmpl/textmpl.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

const std::string_view htmlTemplate =
    "<html lang=\"en\">\n"
    "\t<head>\n"
    "\t\t<meta charset=\"utf-8\">\n"
    "\t\t<title>Tiksa</title>\n"
    "\t\t<meta content=\"width=device-width, initial-scale=1\" name=\"viewport\">\n"
    "\t\t<meta content=\"What I am doing, thinking, searching for... tiksa\" "
    "name=\"description\">\n"
    "\t\t<meta content=\"{{.Author}}\" name=\"author\">\n"
    "\t\t<style>\n"
    "\t\t\tbody {\n"
    "\t\t\t\tmargin: 30px 30px 30px 30px;\n"
    "\t\t\t\tfont-family: \"Times New Roman\";\n"
    "\t\t\t\tcolor: rgba(0,0,0,.8);\n"
    "\t\t\t\tbackground: #fff;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\tul {\n"
    "\t\t\t\tmargin: 0;\n"
    "\t\t\t\tpadding: 0;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\tli {\n"
    "\t\t\t\tlist-style: none;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\tp {\n"
    "\t\t\t\tmargin: 0px;\n"
    "\t\t\t\tdisplay: inline;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\ttime {\n"
    "\t\t\t\tfont-feature-settings: \"lnum\" on;\n"
    "\t\t\t\topacity: .5;\n"
    "\t\t\t\tpadding-right: 1em;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\tcode {\n"
    "\t\t\t\tfont-size: .85em;\n"
    "\t\t\t}\n"
    "\n"
    "\t\t\ta {\n"
    "\t\t\t\ttext-decoration: underline;\n"
    "\t\t\t\ttext-underline-offset: .15em;\n"
    "\t\t\t\ttext-decoration-thickness: 1px;\n"
    "\t\t\t}\n"
    "\t\t</style>\n"
    "\t</head>\n"
    "\t<body>\n"
    "\t\t<h1>Tiksa</h1>\n"
    "\t\t<ul>\n"
    "\t\t\t{{range .Messages}}\n"
    "\t\t\t\t<li><time>{{.Date}}</time>{{.Message}}</li>\n"
    "\t\t\t{{end}}\n"
    "\t\t</ul>\n"
    "\t</body>\n"
    "</html>\n";

namespace {

// Notes converted and filled in at a time: the page is written batch by
// batch, so what a batch holds besides the page stays small.
constexpr size_t kBatch = 1024;
// A journal is converted on more threads than one only when each gets at
// least this many notes, and on no more than kThreadsMax; each thread is at
// most a few batches ahead of the page.
constexpr size_t kNotesPerThread = 4096;
constexpr size_t kThreadsMax = 4;
constexpr size_t kBatchesAheadPerThread = 4;

// The template in three parts, each a template of its own: the part before
// the list of notes, the list, and the part after it. Filled one after the
// other (the list once per batch), they write exactly what the whole
// template writes, since the list writes its body once per note in order.
struct Parts {
    textmpl::Template head{"index"}, list{"index"}, tail{"index"};
};

std::optional<textmpl::Error> parse_parts(Parts& parts) {
    constexpr std::string_view kRange = "{{range .Messages}}", kEnd = "{{end}}";
    const size_t range = htmlTemplate.find(kRange);
    const size_t end = htmlTemplate.find(kEnd, range);
    if (range == std::string_view::npos || end == std::string_view::npos)
        return textmpl::Error{"template: index: the list of notes is missing"};
    const size_t after = end + kEnd.size();
    if (auto err = parts.head.parse(htmlTemplate.substr(0, range))) return err;
    if (auto err = parts.list.parse(htmlTemplate.substr(range, after - range))) return err;
    return parts.tail.parse(htmlTemplate.substr(after));
}

Error executing(const textmpl::Error& err) {
    return Error{"generateHtml: unable to execute template: " + err.text};
}

// Converts the notes [from, to) and fills them, batch by batch, into `out`.
std::optional<Error> render_notes(const model& m, size_t from, size_t to,
                                  const textmpl::Template& list, std::string& out) {
    std::string scratch;
    for (; from < to; from += kBatch) {
        textmpl::List messages;
        const size_t end = std::min(to, from + kBatch);
        messages.reserve(end - from);
        for (size_t i = from; i < end; ++i) {
            const gitMessage& entry = m.gitMessages[i];
            std::string fragment =
                markdown::to_html(entry.Message.view(scratch), markdown::Options::page());
            if (!fragment.empty() && fragment.back() == '\n') fragment.pop_back();
            textmpl::Record item;
            item.fields.reserve(2);
            item.set("Date", entry.Date.str()).set("Message", std::move(fragment));
            messages.push_back(std::move(item));
        }
        textmpl::Record batch;
        batch.set("Messages", std::move(messages));
        if (auto err = list.execute(out, batch)) return executing(*err);
    }
    return std::nullopt;
}

// Every note is a document of its own, so smart quotes, heading ids and
// link definitions never reach from one note into the next: so batches are
// converted on `workers` threads side by side, a few ahead of the page, and
// appended to it in order. What is held besides the page stays a few
// batches. The first failure in page order, if any.
std::optional<Error> render_side_by_side(const model& m, size_t workers,
                                         const textmpl::Template& list, std::string& page) {
    struct Slot {
        std::string text;
        std::optional<Error> err;
        bool ready = false;
    };
    const size_t notes = m.gitMessages.size();
    const size_t batches = (notes + kBatch - 1) / kBatch;
    const size_t window = kBatchesAheadPerThread * workers;
    std::vector<Slot> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0, appended = 0;  // batches taken by a thread; in the page
    bool stop = false;

    auto work = [&] {
        for (;;) {
            size_t batch;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock,
                             [&] { return stop || next == batches || next < appended + window; });
                if (stop || next == batches) return;
                batch = next++;
            }
            // The slot is this thread's until the page has taken it.
            Slot& slot = slots[batch % window];
            const size_t from = batch * kBatch;
            // What a batch throws (out of memory) is its failure: the page
            // reports it in order and stops the other threads, as the page
            // made on one thread would.
            std::optional<Error> err;
            try {
                err = render_notes(m, from, std::min(notes, from + kBatch), list, slot.text);
            } catch (...) {
                err = steps_guard::thrown("generateHtml");
            }
            std::lock_guard lock(mutex);
            slot.err = std::move(err);
            slot.ready = true;
            changed.notify_all();
        }
    };
    std::vector<std::jthread> threads;
    // However this thread leaves (a failure, or an exception of its own),
    // the threads are told to stop before they are joined.
    struct Stopping {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stop;
        ~Stopping() {
            std::lock_guard lock(mutex);
            stop = true;
            changed.notify_all();
        }
    } stopping{mutex, changed, stop};
    threads.reserve(workers);
    try {
        for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for; none: this one does it all.
        if (threads.empty()) return render_notes(m, 0, notes, list, page);
    }
    std::optional<Error> failed;
    for (size_t batch = 0; batch < batches && !failed; ++batch) {
        Slot& slot = slots[batch % window];
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slot.ready; });
        }
        if (slot.err)
            failed = std::move(slot.err);
        else
            page += slot.text;
        slot.text.clear();
        std::lock_guard lock(mutex);
        slot.err.reset();
        slot.ready = false;
        ++appended;
        stop = failed.has_value();
        changed.notify_all();
    }
    return failed;
}

}  // namespace

std::expected<std::string, Error> generateHtml(const model& m) {
    // Parsed on every call: a page is made once per recorded note, and a
    // template kept between calls would be state the page does not need.
    // The whole template is parsed for what it may say wrong; the page is
    // written by its parts.
    textmpl::Template tmpl("index");
    Parts parts;
    std::optional<textmpl::Error> parsed = tmpl.parse(htmlTemplate);
    if (!parsed) parsed = parse_parts(parts);
    if (parsed)
        return std::unexpected(Error{"generateHtml: unable to parse template: " + parsed->text});

    // Room for the page as it is likely to come out. Space reserved and
    // never written costs no memory; a page that grew step by step would
    // briefly be held twice.
    size_t text = htmlTemplate.size() + m.username.size();
    for (const gitMessage& entry : m.gitMessages)
        text += 2 * entry.Message.size() + entry.Date.size() + 64;
    std::string page;
    page.reserve(text);

    textmpl::Record author;
    author.set("Author", m.username);
    if (auto err = parts.head.execute(page, author)) return std::unexpected(executing(*err));
    const size_t notes = m.gitMessages.size();
    const size_t workers = std::min(
        {size_t(std::thread::hardware_concurrency()), kThreadsMax, notes / kNotesPerThread});
    auto failed = workers >= 2 ? render_side_by_side(m, workers, parts.list, page)
                               : render_notes(m, 0, notes, parts.list, page);
    if (failed) return std::unexpected(std::move(*failed));
    if (auto err = parts.tail.execute(page, textmpl::Record{}))
        return std::unexpected(executing(*err));
    return page;
}
