// The status page: each note converted on its own, then filled into the page template.
#include "page.h"

#include "markdown/markdown.h"
#include "textmpl/textmpl.h"

#include <algorithm>
#include <optional>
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
// least this many notes, and on no more than kThreadsMax.
constexpr size_t kNotesPerThread = 4096;
constexpr size_t kThreadsMax = 4;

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

// The text a note is likely to take on the page.
size_t likely_size(const gitMessage& entry) {
    return 2 * entry.Message.size() + entry.Date.size() + 64;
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

    // Every note is a document of its own, so smart quotes, heading ids and
    // link definitions never reach from one note into the next; so a long
    // journal is converted in parts, side by side, each part into a text of
    // its own, joined in order.
    const size_t notes = m.gitMessages.size();
    const size_t parts_count =
        std::clamp<size_t>(notes / kNotesPerThread, 1,
                           std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kThreadsMax));
    std::vector<size_t> bounds(parts_count + 1);
    for (size_t i = 0; i <= parts_count; ++i) bounds[i] = notes * i / parts_count;

    // Room for the page as it is likely to come out. Space reserved and
    // never written costs no memory; a page that grew step by step would
    // briefly be held twice.
    size_t text = htmlTemplate.size() + m.username.size();
    for (const gitMessage& entry : m.gitMessages) text += likely_size(entry);
    std::string page;
    page.reserve(text);

    textmpl::Record author;
    author.set("Author", m.username);
    if (auto err = parts.head.execute(page, author)) return std::unexpected(executing(*err));

    // The first part goes straight into the page, on this thread.
    std::vector<std::string> later(parts_count - 1);
    std::vector<std::optional<Error>> failed(parts_count);
    {
        std::vector<std::jthread> workers;
        for (size_t i = 1; i < parts_count; ++i)
            workers.emplace_back([&, i] {
                size_t size = 0;
                for (size_t n = bounds[i]; n < bounds[i + 1]; ++n)
                    size += likely_size(m.gitMessages[n]);
                later[i - 1].reserve(size);
                failed[i] = render_notes(m, bounds[i], bounds[i + 1], parts.list, later[i - 1]);
            });
        failed[0] = render_notes(m, bounds[0], bounds[1], parts.list, page);
    }
    for (auto& err : failed)
        if (err) return std::unexpected(std::move(*err));
    for (std::string& part : later) {
        page += part;
        std::string().swap(part);
    }
    if (auto err = parts.tail.execute(page, textmpl::Record{}))
        return std::unexpected(executing(*err));
    return page;
}
