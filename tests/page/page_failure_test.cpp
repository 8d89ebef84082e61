// What an allocation that fails does to the page and to a step: the page's
// threads stop each other and report, and no exception leaves a step. The
// failures are real: this binary's operator new fails the n-th allocation
// once it is armed, on whichever thread makes it (built without the
// warning that it frees with free what new handed out: its new is malloc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "page.h"
#include "steps_guard.h"
#include "support.h"

namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> g_fail_in{-1};

}  // namespace

void* operator new(std::size_t size) {
    if (g_fail_in.load(std::memory_order_relaxed) >= 0 && g_fail_in.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

model journal_of(size_t notes) {
    model m;
    m.username = "ann";
    for (size_t i = 0; i < notes; ++i)
        m.gitMessages.push_back({"2024-03-07", "note *" + std::to_string(i) + "* -- done"});
    return m;
}

std::expected<std::string, Error> render_failing_at(const model& m, long allocation) {
    g_fail_in = allocation;
    auto page = steps_guard::guarded("generateHtml", [&] { return generateHtml(m); });
    g_fail_in = -1;
    return page;
}

TEST(PageFailure, AFailedAllocationOnAnyThreadEndsThePageWithAnError) {
    // Enough notes for the page to be made on several threads.
    const model m = journal_of(40'000);
    auto whole = generateHtml(m);
    ASSERT_TRUE(whole);
    // Failures spread over the whole rendering: in the page's set-up, in
    // the threads' batches, in the appending; each call comes back, and
    // with the page or with the error.
    int failed = 0;
    for (long at = 0; at < 400'000 && !HasFailure(); at = at * 3 / 2 + 7) {
        SCOPED_TRACE("allocation " + std::to_string(at));
        bool back = testsupport::finishes_within(std::chrono::seconds(20), [&] {
            auto page = render_failing_at(m, at);
            if (page) {
                EXPECT_EQ(*page, *whole);
            } else {
                EXPECT_EQ(page.error().text, "generateHtml: out of memory");
                ++failed;
            }
        });
        ASSERT_TRUE(back) << "the page did not come back";
    }
    EXPECT_GT(failed, 10);
}

TEST(StepsGuard, WhatAStepThrowsIsItsFailure) {
    auto thrower = [](auto exception) {
        return [=]() -> std::optional<Error> { throw exception; };
    };
    EXPECT_EQ(steps_guard::guarded("saveMessage", thrower(std::bad_alloc()))->text,
              "saveMessage: out of memory");
    EXPECT_EQ(
        steps_guard::guarded("saveMessage", thrower(std::length_error("vector::reserve")))->text,
        "saveMessage: unexpected failure: vector::reserve");
    EXPECT_EQ(steps_guard::guarded("saveMessage", thrower(42))->text,
              "saveMessage: unexpected failure");
    // Each kind of step result says it failed in its own way.
    auto notes = steps_guard::guarded(
        "getMessages",
        []() -> std::pair<gitMessages, std::optional<Error>> { throw std::bad_alloc(); });
    EXPECT_TRUE(notes.first.empty());
    EXPECT_EQ(notes.second->text, "getMessages: out of memory");
    auto connection = steps_guard::guarded(
        "scpPublish", []() -> std::shared_ptr<int> { throw std::bad_alloc(); });
    EXPECT_EQ(connection, nullptr);
    // A step that does not throw gives its own result.
    EXPECT_EQ(steps_guard::guarded("saveMessage", [] { return std::optional<Error>(); }),
              std::nullopt);
}

}  // namespace
