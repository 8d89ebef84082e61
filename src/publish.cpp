// The publishing stage and the handling of publishMsg, both inside Update.
#include "publish.h"

#include "journal.h"
#include "page.h"
#include "prompt.h"
#include "push.h"
#include "scp_publish.h"

std::pair<model, Command> publishing_stage(model m) {
    m.publishing = true;
    // Reading and rendering change nothing: ctrl+c, a quit signal or a
    // terminal gone leave the run at once, with the note recorded.
    tui::Abandonable abandonable(kQuitStatus);
    // The connections are made while the notes are read and the page is
    // rendered; a failure of either drops them unused, as a failed upload
    // drops the push's.
    auto connection = connectUpload(m);
    auto push = connectPush(m);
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
    return {std::move(m),
            tui::send<publishMsg>(std::move(*html), std::move(connection), std::move(push))};
}

std::pair<model, Command> publish_page(model m, const publishMsg& msg) {
    PageReader page(msg.html);
    // The upload waits on the host: ctrl+c or a quit signal leaves the run at
    // once, with the note recorded, as a quit would.
    auto err = [&] {
        tui::Abandonable abandonable(kQuitStatus);
        return msg.connection ? scpPublish(page, *msg.connection)
                              : Error{"scpPublish: unable to load the steps"};
    }();
    if (err) {
        m.err = std::move(err);
        return {std::move(m), {}};
    }
    return {std::move(m), tui::send<remotePushMsg>(msg.push)};
}
