#include <gtest/gtest.h>

#include "mail/mime_parse.h"

namespace corvane::mail {
namespace {

TEST(HtmlText, HtmlToTextTable) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"Fish &amp; chips&nbsp;today", "Fish & chips today"},
      {"&#0; &unknown; &AMP; &#65;&#x42;&#X43;", "&#0; &unknown; &AMP; ABC"},
      {"&#xD800; &#x110000; &#99999999999;", "\ufffd &#x110000; &#99999999999;"},
      {"&auml;&Ouml;&szlig;&euro;&hellip;&bull;", "\u00e4\u00d6\u00df\u20ac\u2026\u2022"},
      {"a<BR>b<br/>c<br />d<Br  \t/>e", "a\nb\nc\nd\ne"},
      {"<html><head><title>T</title></head><body>Hi<script type=x>var a = 1 < 2;</script> there"
       "<style>p{}</style></body></html>",
       "Hi there"},
      {"<SCRIPT>kept()</SCRIPT>x", "kept()x"},  // only lower-case element names lose their content
      {"<div>  lots \t of\r\f   space  </div><div>x</div>", "lots of space\nx"},
      {"a<br><br><br><br>b", "a\n\nb"},
      {"<ul><li>1</li><li>2</li></ul><h1>H</h1><table><tr><td>c</td></tr></table>", "1\n2\nH\nc"},
      {"  \n\n <p> </p> \n", ""},
      {"caf\xE9 <b>bold</b>", "caf\xE9 bold"},  // bytes that are not UTF-8 do not stop the patterns
      {"&lt;b&gt;not a tag&lt;/b&gt;", "<b>not a tag</b>"},
      // A block that follows inline text starts a line of its own.
      {"Best regards,<div>Alice Example</div>", "Best regards,\nAlice Example"},
      {"a<p>b</p>c", "a\nb\nc"},
      {"Intro<ul><li>one</li><li>two</li></ul>Outro", "Intro\none\ntwo\nOutro"},
      {"Quote:<blockquote>cited</blockquote>after", "Quote:\ncited\nafter"},
      {"x<h2 class=\"t\">Title</h2>y", "x\nTitle\ny"},
      {"<DIV><Div>nested</dIV></DIV><div>next</div>", "nested\nnext"},
      {"a<br class=\"x\">b", "a\nb"},
      {"<div>a<br></div><div>b</div>", "a\nb"},    // the break a block ends with adds no empty line
      {"<pre>x</pre><param>y<progress>z", "xyz"},  // names that only begin like a block's
      {"one\r\ntwo", "one\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.want) << c.html;
}

// The body the compose editor sends: paragraphs, an empty paragraph, the
// signature as edited (inline text followed by blocks) and a quote header.
TEST(HtmlText, ComposedMessageKeepsItsLines) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>Hallo Anna,</p><p>danke f\u00fcr die Unterlagen.<br>Bis morgen</p><p><br></p>"
       "<div class=\"corvane-signature\">Best regards,<div>Alice Example</div><div>Example Ltd.</div></div>",
       "Hallo Anna,\ndanke f\u00fcr die Unterlagen.\nBis morgen\n\nBest regards,\nAlice Example\nExample Ltd."},
      {"<p>Siehe unten.</p><div class=\"corvane-quote\"><div style=\"border:none\"><b>Von:</b> Bob "
       "&lt;bob@example.org&gt;<br>"
       "<b>Betreff:</b> Plan</div><blockquote type=\"cite\"><p>Erste Zeile</p>zweite Zeile</blockquote></div>",
       "Siehe unten.\nVon: Bob <bob@example.org>\nBetreff: Plan\nErste Zeile\nzweite Zeile"},
      {"Gr\u00fc\u00dfe<div><br></div><div>Alice</div>", "Gr\u00fc\u00dfe\n\nAlice"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.want) << c.html;
}

TEST(HtmlText, MakePreview) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += static_cast<char>('a' + i % 26);
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\u00e4";
  struct Case {
    std::string text, html, want;
  } cases[] = {
      {long_text, "", long_text.substr(0, 256)},
      {umlauts, "", umlauts.substr(0, 512)},  // 256 characters, not bytes
      {"", "<p>Hello</p><p>world</p>", "Hello world"},
      {" \r\n\t\u00a0", "<b>from html</b>", "from html"},
      {"  line one\r\n\r\n  line two  ", "<p>ignored</p>", "line one line two"},
      {"a\f\v\tb", "", "a \v b"},  // vertical tab is not among the blanks that collapse
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_preview(c.text, c.html), c.want) << c.text << c.html;
}

}  // namespace
}  // namespace corvane::mail
