// The publish target as scpPublish reads it.
#include "scp_publish.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

TEST(PublishTarget, SplitAtEveryColon) {
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, std::string>> split;
    } cases[] = {
        {"host:www", {{"host", "www"}}},
        {"host:www:old", {{"host", "www"}}},
        {"host:", {{"host", ""}}},
        {":www", {{"", "www"}}},
        {"host:~/www", {{"host", "~/www"}}},
        {"host", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = split_target(c.target);
        ASSERT_EQ(t.has_value(), c.split.has_value()) << c.target;
        if (t) {
            EXPECT_EQ(std::pair(t->alias, t->directory), *c.split) << c.target;
        }
    }
}

}  // namespace
