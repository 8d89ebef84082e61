// The status page: each note converted on its own, then filled into the page template.
#include "page.h"

#include "markdown/markdown.h"
#include "textmpl/textmpl.h"

#include <algorithm>
#include <optional>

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

    auto execute = [&](const textmpl::Template& part,
                       const textmpl::Record& data) -> std::optional<Error> {
        if (auto err = part.execute(page, data))
            return Error{"generateHtml: unable to execute template: " + err->text};
        return std::nullopt;
    };
    textmpl::Record author;
    author.set("Author", m.username);
    if (auto err = execute(parts.head, author)) return std::unexpected(*err);
    // Every note is a document of its own, so smart quotes, heading ids and
    // link definitions never reach from one note into the next.
    std::string scratch;
    for (size_t from = 0; from < m.gitMessages.size(); from += kBatch) {
        textmpl::List messages;
        const size_t to = std::min(m.gitMessages.size(), from + kBatch);
        messages.reserve(to - from);
        for (size_t i = from; i < to; ++i) {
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
        if (auto err = execute(parts.list, batch)) return std::unexpected(*err);
    }
    if (auto err = execute(parts.tail, textmpl::Record{})) return std::unexpected(*err);
    return page;
}
