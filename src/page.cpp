// The status page: each note converted on its own, then filled into the page template.
#include "page.h"

#include "markdown/markdown.h"
#include "textmpl/textmpl.h"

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

std::expected<std::string, Error> generateHtml(const model& m) {
    // Parsed on every call: a page is made once per recorded note, and a
    // template kept between calls would be state the page does not need.
    textmpl::Template tmpl("index");
    if (auto err = tmpl.parse(htmlTemplate))
        return std::unexpected(Error{"generateHtml: unable to parse template: " + err->text});

    // Every note is a document of its own, so smart quotes, heading ids and
    // link definitions never reach from one note into the next.
    textmpl::List messages;
    messages.reserve(m.gitMessages.size());
    for (const gitMessage& entry : m.gitMessages) {
        std::string fragment = markdown::to_html(entry.Message, markdown::Options::page());
        if (!fragment.empty() && fragment.back() == '\n') fragment.pop_back();
        textmpl::Record item;
        item.set("Date", entry.Date).set("Message", std::move(fragment));
        messages.push_back(std::move(item));
    }

    textmpl::Record data;
    data.set("Author", m.username).set("Messages", std::move(messages));

    std::string page;
    if (auto err = tmpl.execute(page, data))
        return std::unexpected(Error{"generateHtml: unable to execute template: " + err->text});
    return page;
}
