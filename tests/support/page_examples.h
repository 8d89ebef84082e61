// The status page's own examples: a note and the HTML the page shows for it.
// The Markdown converter's tests and the page's tests both check them.
#pragma once

namespace testsupport {

struct PageExample {
    const char* note;
    const char* html;
};

inline constexpr PageExample kPageExamples[] = {
    {"Drinking a tea...", "<p>Drinking a tea&hellip;</p>"},
    {"I'm reading -- slowly", "<p>I&rsquo;m reading &ndash; slowly</p>"},
    {"tea --- then cake", "<p>tea &mdash; then cake</p>"},
    {"Tea (tm) and cake (c)", "<p>Tea &trade; and cake &copy;</p>"},
    {"1/2 done, 2023/11/20", "<p><sup>1</sup>&frasl;<sub>2</sub> done, 2023/11/20</p>"},
    {"*really* **very** ~~not~~", "<p><em>really</em> <strong>very</strong> <del>not</del></p>"},
    {"snake_case_name", "<p>snake_case_name</p>"},
    {"# Plans", "<h1>Plans</h1>"},
    {"#Plans", "<p>#Plans</p>"},
    {"a < b & c", "<p>a &lt; b &amp; c</p>"},
    {"<b>tea</b> time", "<p><b>tea</b> time</p>"},
    {"Paid $5 and $10", "<p>Paid <span class=\"math inline\">\\(5 and \\)</span>10</p>"},
    {"10/11", "<p><sup>10</sup>&frasl;<sub>11</sub></p>"},
};

}  // namespace testsupport
