// The publishing stage and the handling of publishMsg in Update, with a real
// journal: what the stage stores, the command it returns, and the failures
// that end the run's work on the error screen.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal.h"
#include "page.h"
#include "prompt.h"
#include "publish.h"
#include "scp_publish.h"
#include "support.h"
#include "testkeys.h"
#include "tui/textinput.h"

namespace fs = std::filesystem;

namespace {

class Stage : public testing::Test {
  protected:
    model start(const std::string& text) {
        model m;
        m.input = Boxed<tui::TextInput>::make();
        m.input->focus();
        m.input->set_value(text);
        m.username = "ann";
        m.hostname = "box";
        m.homeDir = home_.str();
        m.gitDir = journal().string();
        m.publish = "127.0.0.1:www";
        return m;
    }
    fs::path journal() const { return home_.path() / ".fenwo"; }
    std::string git(const std::string& args) {
        return testsupport::sh("git -C '" + journal().string() + "' " + args);
    }

    testsupport::TempDir home_;
};

TEST_F(Stage, EnterRecordsReadsBackAndRendersThePage) {
    (void)start("tea").Update(testkeys::press("enter"));
    auto [m, cmd] = start("*more* tea").Update(testkeys::press("enter"));
    EXPECT_FALSE(m.err);
    EXPECT_TRUE(m.publishing);
    EXPECT_EQ(m.View(), "Publishing changes...");
    ASSERT_EQ(m.gitMessages.size(), 2u);
    EXPECT_EQ(m.gitMessages[0].Message, "*more* tea");
    EXPECT_EQ(m.gitMessages, getMessages(m).first);

    ASSERT_TRUE(cmd);
    auto msg = cmd();
    auto page = dynamic_cast<const publishMsg*>(msg.get());
    ASSERT_TRUE(page) << "the command yields the page";
    EXPECT_EQ(page->html, generateHtml(m).value());
}

// A grandparent's object gone: the recording still finds its parent, the
// walk does not get through.
TEST_F(Stage, AJournalThatCannotBeReadBackStopsTheRun) {
    testsupport::sh("git -c init.defaultBranch=master init -q '" + journal().string() + "'");
    git("-c user.name=a -c user.email=a@b commit -q --allow-empty -m old");
    const std::string old = git("rev-parse HEAD").substr(0, 40);
    git("-c user.name=a -c user.email=a@b commit -q --allow-empty -m parent");
    fs::remove(journal() / ".git" / "objects" / old.substr(0, 2) / old.substr(2));

    auto [m, cmd] = start("tea").Update(testkeys::press("enter"));
    EXPECT_FALSE(cmd) << "nothing is rendered, uploaded or pushed";
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err, getMessages(m).second);
    EXPECT_TRUE(m.err->text.starts_with("getMessages: ")) << m.err->text;
    EXPECT_TRUE(m.gitMessages.empty()) << "the list is not stored";
    EXPECT_EQ(m.View(), "error: " + m.err->text + "\nctrl+c: quit");
    EXPECT_EQ(git("log -1 --format=%B"), "tea\n") << "the note is kept";
}

TEST_F(Stage, APublishTargetWithoutAColonEndsOnTheErrorScreen) {
    model m = start("tea");
    m.publish = "web";
    auto [failed, cmd] = m.Update(std::make_shared<const publishMsg>("page", connectUpload(m, {})));
    EXPECT_FALSE(cmd) << "neither the push nor the quit";
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.View(),
              "error: scpPublish: invalid publish target \"web\": expected host:directory\n"
              "ctrl+c: quit");
}

}  // namespace
