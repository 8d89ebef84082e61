// The publishing stage and the handling of publishMsg, both inside Update.
#include "publish.h"

#include "journal.h"
#include "page.h"
#include "scp_publish.h"

std::pair<model, Command> publishing_stage(model m) {
    m.publishing = true;
    auto [notes, err] = getMessages(m);
    if (err) {
        m.err = std::move(err);
        return {std::move(m), {}};
    }
    m.gitMessages = std::move(notes);
    auto html = generateHtml(m);
    if (!html) {
        m.err = std::move(html.error());
        return {std::move(m), {}};
    }
    return {std::move(m), tui::send<publishMsg>(std::move(*html))};
}

std::pair<model, Command> publish_page(model m, const publishMsg& msg) {
    PageReader page(msg.html);
    if (auto err = scpPublish(page, m)) {
        m.err = std::move(err);
        return {std::move(m), {}};
    }
    return {std::move(m), tui::send<remotePushMsg>()};
}
