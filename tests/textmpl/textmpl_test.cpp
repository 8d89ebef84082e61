// The template engine: filling fields and ranges, and the wording of its errors.
#include "textmpl/textmpl.h"

#include <gtest/gtest.h>

namespace {

using textmpl::List;
using textmpl::Record;
using textmpl::Template;

// The error and the output are kept side by side because a failed execute still leaves in out what
// it had written.
struct Filled {
    std::optional<textmpl::Error> err;
    std::string out;
};

// For templates whose syntax should be right: a parse failure is recorded here and also returned
// in err, so the caller's check of f.err stops the test.
Filled fill(std::string_view text, const Record& data) {
    Template t("t");
    if (auto err = t.parse(text)) {
        // ASSERT_FALSE won't compile here, as it returns without a value from a function that
        // returns a Filled.
        ADD_FAILURE() << "parse: " << err->text;
        return {err, ""};
    }
    Filled f;
    f.err = t.execute(f.out, data);
    return f;
}

Record note(std::string date, std::string message) {
    Record r;
    r.set("Date", std::move(date)).set("Message", std::move(message));
    return r;
}

TEST(TextmplFill, FieldsAreWrittenAsTheyAreAndEveryOtherByteIsCopied) {
    Record data;
    data.set("Author", "Tom & <Jerry> \"x\"").set("Empty", "");
    // The spaces inside {{ .Empty }} are not output. In {{.Author}}} the first two closing braces
    // end the action and the third is copied, and the lone { at the end is text, not an unclosed
    // action.
    Filled f = fill("\t<meta content=\"{{.Author}}\">{{ .Empty }}\n} {{.Author}}}\n{", data);
    // The streamed text is evaluated only when the assertion fails, so err is dereferenced only
    // when it holds an error.
    ASSERT_FALSE(f.err) << f.err->text;
    EXPECT_EQ(f.out, "\t<meta content=\"Tom & <Jerry> \"x\"\">\n} Tom & <Jerry> \"x\"}\n{");
}

TEST(TextmplFill, RangeWritesItsBodyOncePerRecordInOrder) {
    // The newlines just inside {{range}} and {{end}} belong to the body. An empty list leaves the
    // two outer ones, and each record adds one before its <li> and one after.
    const std::string_view text =
        "<ul>\n{{range .Messages}}\n<li>{{.Date}} {{.Message}}</li>\n{{end}}\n</ul>";
    struct Case {
        List messages;
        std::string want;
    };
    const Case cases[] = {
        {{}, "<ul>\n\n</ul>"},
        {{note("2023-12-04", "<p>tea</p>")}, "<ul>\n\n<li>2023-12-04 <p>tea</p></li>\n\n</ul>"},
        {{note("3", "c"), note("2", "b"), note("1", "a")},
         "<ul>\n\n<li>3 c</li>\n\n<li>2 b</li>\n\n<li>1 a</li>\n\n</ul>"},
    };
    for (const Case& c : cases) {
        Record data;
        data.set("Messages", c.messages);
        Filled f = fill(text, data);
        ASSERT_FALSE(f.err) << f.err->text;
        EXPECT_EQ(f.out, c.want);
    }
}

// Both levels have a field N, so the output shows which record each {{.N}} reads. Group b has no
// Kids, so its inner range adds nothing: [b:].
TEST(TextmplFill, NestedRangesSeeTheirOwnElement) {
    Record a, b, x, y;
    x.set("N", "x");
    y.set("N", "y");
    a.set("N", "a").set("Kids", List{x, y});
    b.set("N", "b").set("Kids", List{});
    Record data;
    data.set("Groups", List{a, b});
    Filled f = fill("{{range .Groups}}[{{.N}}:{{range .Kids}}{{.N}},{{end}}]{{end}}", data);
    ASSERT_FALSE(f.err) << f.err->text;
    EXPECT_EQ(f.out, "[a:x,y,][b:]");
}

TEST(TextmplFill, SetReplacesAFieldInPlace) {
    Record data;
    data.set("A", "1").set("B", "2").set("A", "3");
    // Setting A again must neither add a third entry nor move A behind B. The size is asserted
    // first because fields[0] is read next.
    ASSERT_EQ(data.fields.size(), 2u);
    EXPECT_EQ(data.fields[0].name, "A");
    Filled f = fill("{{.A}}{{.B}}", data);
    ASSERT_FALSE(f.err) << f.err->text;
    EXPECT_EQ(f.out, "32");
}

TEST(TextmplParse, SyntaxErrorsSayWhereAndWhat) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"<ul>\n{{range .Messages}}\n<li>",
         "template: index:3: unexpected EOF, expected {{end}} for the range on line 2"},
        {"{{range .A}}\n{{range .B}}{{end}}\n",
         "template: index:3: unexpected EOF, expected {{end}} for the range on line 1"},
        {"a\n{{end}}", "template: index:2: unexpected {{end}}"},
        {"{{range .A}}{{end}}{{end}}", "template: index:1: unexpected {{end}}"},
        {"a\nb {{.Author\n", "template: index:2: unclosed action, expected }}"},
        {"{{.A}} {{", "template: index:1: unclosed action, expected }}"},
        {"{{}}", "template: index:1: empty action"},
        {"x\n\n{{ \t }}", "template: index:3: empty action"},
        {"{{range}}{{end}}", "template: index:1: missing list after \"range\""},
        {"{{range .A .B}}{{end}}", "template: index:1: unexpected \".B\" after \".A\""},
        {"{{range A}}{{end}}", "template: index:1: bad field name \"A\""},
        {"{{.A .B}}", "template: index:1: unexpected \".B\" after \".A\""},
        {"{{.}}", "template: index:1: missing field name after \".\""},
        {"{{.1x}}", "template: index:1: bad field name \".1x\""},
        {"{{.A.B}}", "template: index:1: bad field name \".A.B\""},
        {"{{.A-b}}", "template: index:1: bad field name \".A-b\""},
        {"{{range .A}}{{end x}}", "template: index:1: unexpected \"x\" after \"end\""},
        {"{{if .A}}{{end}}", "template: index:1: unknown action \"if\""},
        {"{{Author}}", "template: index:1: unknown action \"Author\""},
        // An action over several lines: the error names the line it starts on,
        // and the lines it spans count for what follows.
        {"{{.A\n\n}}\n{{.B C}}", "template: index:4: unexpected \"C\" after \".B\""},
        {"{{\n.A .B}}", "template: index:1: unexpected \".B\" after \".A\""},
    };
    for (const Case& c : cases) {
        Template t("index");
        auto err = t.parse(c.text);
        // Fatal, because err is dereferenced next.
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err->text, c.want) << c.text;
    }
}

TEST(TextmplParse, AFailedParseLeavesTheTemplateEmpty) {
    Template t("t");
    ASSERT_FALSE(t.parse("kept? {{.A}}"));
    ASSERT_TRUE(t.parse("{{range .A}}"));
    std::string out;
    // Had the first template survived, this would write "kept? " and then fail, as the empty
    // record has no field A.
    EXPECT_FALSE(t.execute(out, Record{}));
    EXPECT_EQ(out, "");
}

TEST(TextmplExecute, ErrorsSayWhereAndWhatAndKeepWhatWasWritten) {
    Record element;
    element.set("Date", "2023-12-04");
    Record data;
    data.set("Author", "tiksa").set("Messages", List{element});
    struct Case {
        std::string_view text;
        std::string_view want_err;
        std::string_view want_out;
    };
    const Case cases[] = {
        {"a {{.Author}}\nb {{.Foo}} c", "template: index:2: no field Foo in record", "a tiksa\nb "},
        {"{{.Messages}}", "template: index:1: field Messages is a list, not text", ""},
        {"\n{{range .Author}}x{{end}}",
         "template: index:2: range over field Author, which is text, not a list", "\n"},
        {"{{range .Nope}}x{{end}}", "template: index:1: no field Nope in record", ""},
        // Inside the body only the element's own fields are visible.
        {"{{range .Messages}}\n{{.Date}} {{.Author}}{{end}}",
         "template: index:2: no field Author in record", "\n2023-12-04 "},
    };
    for (const Case& c : cases) {
        Template t("index");
        ASSERT_FALSE(t.parse(c.text)) << c.text;
        std::string out;
        auto err = t.execute(out, data);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err->text, c.want_err) << c.text;
        EXPECT_EQ(out, c.want_out) << c.text;
    }
}

TEST(TextmplExecute, ARangeOverNoRecordsNeverLooksIntoItsBody) {
    Record data;
    data.set("Messages", List{});
    // No record has the field Missing, but that is an error only once there is a record to look it
    // up in.
    Filled f = fill("[{{range .Messages}}{{.Missing}}{{end}}]", data);
    EXPECT_FALSE(f.err) << f.err->text;
    EXPECT_EQ(f.out, "[]");
}

TEST(TextmplExecute, ATemplateFillsTheSameWayEveryTime) {
    Template t("t");
    ASSERT_FALSE(t.parse("{{range .L}}{{.V}};{{end}}"));
    Record one, two;
    one.set("V", "1");
    two.set("V", "2");
    Record data;
    data.set("L", List{one, two});
    // The second string starts non-empty to show that execute appends to its output instead of
    // replacing it.
    std::string first, second = "kept:";
    ASSERT_FALSE(t.execute(first, data));
    ASSERT_FALSE(t.execute(second, data));
    EXPECT_EQ(first, "1;2;");
    EXPECT_EQ(second, "kept:1;2;");
}

}  // namespace
