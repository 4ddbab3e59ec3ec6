/*
 * Runs RTF text through ParseRtf and checks the paragraphs and runs that come out, then checks how
 * RenderRtf turns them into the blocks of a QTextDocument. Well-formed inputs are compared by flat
 * text, joined by AllText, or by the format of single runs. The help text constant feeds both the
 * parser tests and the rendering test, so a change to it moves paragraph numbers in both. Damaged
 * and random inputs are held to looser rules: what was read is kept, the text is valid UTF-8, and
 * neighbouring runs differ in format. The rendering test also needs a QGuiApplication, which its
 * fixture provides before the test body runs.
 */
#include "rtf.h"
#include "rtf_qt.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <random>
#include <string>

namespace {

// The help window's document, exactly as the program ships it.
const std::string kHelpRtf =
    R"rtf({\rtf1\ansi\ansicpg1252\deff0\deflang1033{\fonttbl{\f0\fswiss\fprq2\fcharset0 Verdana;}}{\colortbl\red255\green255\blue255;\red255\green255\blue64;\red64\green64\blue255;\red255\green64\blue64;}\viewkind4\uc1\pard\f0\fs24\cf0)rtf"
    "\r\n"
    R"rtf(Quorvex OCTA-422(485) Series Setup Program\par\par)rtf"
    "\r\n"
    R"rtf(This program will help you configure the option jumpers and settings associated with this product. You should have the product in-hand when first using this program.\par\par)rtf"
    "\r\n"
    R"rtf({\cf1\fs32\b Yellow circles} provide information on configuring jumpers and switches.\par\par)rtf"
    "\r\n"
    R"rtf({\cf2\fs32\b Blue circles} are informational only. They provide information on standard and optional features of the product family.\par\par)rtf"
    "\r\n"
    R"rtf({\cf3\fs32\b Red circles} handle calibration and types of configuration that require actually controlling the hardware device. Run this setup program again once the card is installed. Repeat the {\cf1 setup circles} (using the same settings) to configure this program, then perform the {\cf3 calibration circles}.\par\par)rtf"
    "\r\n"
    R"rtf({\fs32\b General Tips:} Recommended monitor resolution for this setup program is 1280x960 or larger. On a lower resolution the screen will get crowded quickly. On a higher resolution you will probably want to resize these screens larger.\par\par)rtf"
    "\r\n"
    R"rtf(Mouse over the highlight circles to see configuration or information popups for {\cf1 setup}, {\cf2 features}, and {\cf3 calibration}. Click a highlight circle to make its popup remain on-screen. You can have all or as many of these popups onscreen at the same time as you desire.\par\par)rtf"
    "\r\n"
    R"rtf({\fs32\b Note:} Make sure to set the jumpers for each option group \emdash  the configuration options for each port are handled identically; this program only shows the setup once, but you need to perform this setup for each group of options on your device.\par\par)rtf"
    "\r\n"
    R"rtf(To see a list of OCTA-422(485) cards installed, click "Display OCTA-422(485) Cards Installed" under the File menu.\par\par)rtf"
    "\r\n"
    R"rtf(})rtf";

// Explicit colours carry false as their last member; kAuto below is the default-constructed value.
const RtfColor kWhite{255, 255, 255, false};
const RtfColor kYellow{255, 255, 64, false};
// Expected wherever the document gives no colour: no \cf at all, an empty first table entry, or an
// index past the end of the table.
const RtfColor kAuto{};

// Text of all paragraphs, joined by '|', for compact expectations.
std::string AllText(const RtfDocument& doc)
{
    // A document without paragraphs and one with a single empty paragraph both give an empty
    // string here, so a test that must tell them apart has to look at doc.paragraphs itself.
    std::string out;
    for (std::size_t i = 0; i < doc.paragraphs.size(); ++i) {
        // The bar goes in front of all paragraphs but the first, so an empty paragraph at the end
        // stays visible: "a" followed by an empty one gives "a|".
        if (i)
            out += '|';
        out += doc.paragraphs[i].Text();
    }
    return out;
}

// Wraps a fragment in a minimal document. The space after \rtf1 ends that control word and is
// consumed with it, so the fragment's first character neither joins the word nor gains a blank
// before it.
std::string Body(const std::string& body)
{
    return AllText(ParseRtf("{\\rtf1 " + body + "}"));
}

// Matches the whole text of a run, not a part of it, and returns the first hit or null. The
// pointer reaches into p.runs, so it must not outlive the document or a change to that vector.
const RtfRun* FindRun(const RtfParagraph& p, const std::string& text)
{
    for (const RtfRun& run : p.runs)
        if (run.text == text)
            return &run;
    return nullptr;
}

// Checks the shape of the byte sequences, that is lead bytes, lengths and continuation bytes. It
// does not look at the code points they decode to. An empty string passes.
bool IsValidUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
        // continuation byte such as 0x80 fits none of the patterns and gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A length of 0 has to be refused here, since i += n would then stay in place for ever.
        // The second test keeps a sequence that is cut off at the end from being read past the
        // string.
        if (n == 0 || i + n > s.size())
            return false;
        // Starts at 1 because the lead byte has been judged already. For an em dash, E2 80 94,
        // both 0x80 and 0x94 give 0x80 under the mask and pass.
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// Nine texts, each ended by \par\par, make 18 paragraphs. The line breaks between the pieces of
// the literal must leave no trace, and of the two spaces after \emdash one is its delimiter and
// the other is text.
TEST(RtfHelpDocument, ParagraphTexts)
{
    RtfDocument doc = ParseRtf(kHelpRtf);
    const char* expected[] = {
        "Quorvex OCTA-422(485) Series Setup Program",
        "This program will help you configure the option jumpers and settings associated with this "
        "product. You should have the product in-hand when first using this program.",
        "Yellow circles provide information on configuring jumpers and switches.",
        "Blue circles are informational only. They provide information on standard and optional "
        "features of the product family.",
        "Red circles handle calibration and types of configuration that require actually controlling "
        "the hardware device. Run this setup program again once the card is installed. Repeat the "
        "setup circles (using the same settings) to configure this program, then perform the "
        "calibration circles.",
        "General Tips: Recommended monitor resolution for this setup program is 1280x960 or larger. "
        "On a lower resolution the screen will get crowded quickly. On a higher resolution you will "
        "probably want to resize these screens larger.",
        "Mouse over the highlight circles to see configuration or information popups for setup, "
        "features, and calibration. Click a highlight circle to make its popup remain on-screen. You "
        "can have all or as many of these popups onscreen at the same time as you desire.",
        "Note: Make sure to set the jumpers for each option group \u2014 the configuration options "
        "for each port are handled identically; this program only shows the setup once, but you need "
        "to perform this setup for each group of options on your device.",
        "To see a list of OCTA-422(485) cards installed, click \"Display OCTA-422(485) Cards "
        "Installed\" under the File menu.",
    };
    // Every \par\par gives the paragraph and an empty one; nothing follows the last of them.
    ASSERT_EQ(doc.paragraphs.size(), 2 * std::size(expected));
    // Text i sits at 2 * i and the blank line after it at 2 * i + 1. The yellow line is i = 2,
    // hence paragraph 4, with the blank one at 5: the numbers that the format and rendering tests
    // rely on.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(doc.paragraphs[2 * i].Text(), expected[i]) << "paragraph " << 2 * i;
        EXPECT_TRUE(doc.paragraphs[2 * i + 1].runs.empty()) << "paragraph " << 2 * i + 1;
    }
}

// Formats are compared whole. The members are, in order, font name, size in half-points, bold,
// italic, underline and colour, so 24 means 12 pt.
TEST(RtfHelpDocument, RunFormats)
{
    RtfDocument doc = ParseRtf(kHelpRtf);
    // Paragraph 8 is the highest one indexed below, so nine must exist before the test goes on.
    ASSERT_GE(doc.paragraphs.size(), 9u);

    // \cf0 names the first colour table entry, which is explicit white here, not auto.
    const RtfParagraph& title = doc.paragraphs[0];
    ASSERT_EQ(title.runs.size(), 1u);
    EXPECT_EQ(title.runs[0].format, (RtfCharFormat{"Verdana", 24, false, false, false, kWhite}));
    EXPECT_EQ(doc.paragraphs[1].mark, title.runs[0].format); // the empty line keeps 12 pt

    const RtfParagraph& yellow = doc.paragraphs[4];
    ASSERT_EQ(yellow.runs.size(), 2u);
    EXPECT_EQ(yellow.runs[0].text, "Yellow circles");
    EXPECT_EQ(yellow.runs[0].format, (RtfCharFormat{"Verdana", 32, true, false, false, kYellow}));
    EXPECT_EQ(yellow.runs[1].format, title.runs[0].format); // the group's end restores it

    const RtfParagraph& red = doc.paragraphs[8];
    // Colour indices count from 0, so \cf3 is the fourth entry of the table.
    EXPECT_EQ(red.runs[0].format.color, (RtfColor{255, 64, 64, false}));
    // The red group has closed before this one opens, so its bold and its 32 half-points are gone
    // and \cf1 changes nothing but the colour.
    const RtfRun* setup = FindRun(red, "setup circles");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->format, (RtfCharFormat{"Verdana", 24, false, false, false, kYellow}));
    // FindRun points into the run vector, so the next element is the text behind the group. The
    // assertion that follows makes sure there is one before it is read.
    const RtfRun* after = setup + 1;
    ASSERT_LT(after, red.runs.data() + red.runs.size());
    EXPECT_EQ(after->text.substr(0, 22), " (using the same setti");
    EXPECT_EQ(after->format, title.runs[0].format);
}

TEST(RtfText, CharactersAndEscapes)
{
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {R"(\'e9\'C9)", "\u00E9\u00C9"},
        {R"(\'80\'82\'83\'84\'85\'86\'87\'88\'89\'8a\'8b\'8c\'8e)", "€‚ƒ„…†‡ˆ‰Š‹ŒŽ"},
        {R"(\'91\'92\'93\'94\'95\'96\'97\'98\'99\'9a\'9b\'9c\'9e\'9f)", "‘’“”•–—˜™š›œžŸ"},
        {R"(\'81\'8d\'8f\'90\'9d)", "\u0081\u008D\u008F\u0090\u009D"}, // unassigned in 1252: C1 controls
        {R"(\'a0\'ff)", "\u00A0\u00FF"},
        {"caf\xe9 \x93q\x94", "caf\u00E9 \u201Cq\u201D"}, // raw 8-bit bytes are 1252 too
        {R"(a\emdash b\endash c\bullet d)", "a\u2014b\u2013c\u2022d"},
        {R"(\lquote x\rquote \ldblquote y\rdblquote)", "\u2018x\u2019\u201Cy\u201D"},
        {R"(a\~b\-c\_d)", "a\u00A0b\u00ADc\u2011d"},
        {R"(\\ \{ \})", "\\ { }"},
        {R"(a\tab b\line c)", "a\tb\nc"},
        {"a\r\nb\nc\rd", "abcd"},      // source line breaks are not text
        {"a\\emdash  b", "a\u2014 b"}, // one delimiter space consumed, not two
        {"a;b", "a;b"},
        // \uN with its fallback characters
        {R"(\u8212?x)", "\u2014x"},
        {R"(\uc0\u8212?x)", "\u2014?x"},
        {R"(\uc2\u8212??x)", "\u2014x"},
        {R"(\u8212\'97x)", "\u2014x"},          // a hex escape is one fallback character
        {R"(\uc3\u8212{x}y)", "\u2014xy"},      // a group brace ends the fallback
        {R"({\uc0}\u8212?x)", "\u2014x"},       // \uc is scoped to its group
        {R"(\u-3913?)", "\uF0B7"},              // negative: add 65536
        {R"(\u-10179?\u-8704?)", "\U0001F600"}, // surrogate pair
        {R"(\u-10179?x)", "\uFFFDx"},           // lone high surrogate
        {R"(\u-99999999999?x)", "\uFFFDx"},
        // destinations and unknown control words
        {R"({\*\generator Riched20 10.0.19041;}x)", "x"},
        {R"({\*\unknown a{b\par}c}x)", "x"},
        {R"({\info{\title T}{\author A}}x)", "x"},
        {R"(\viewkind4\foo123 \bar-5 \qz x\zzzz)", "x"},
        {R"(\pard\sa200\sl276\slmult1 x)", "x"},
        {"a\\bin4 {}\\}b", "ab"}, // binary data is neither text nor syntax
    };
    // In the \bin4 case the space ends the control word and exactly four bytes, {}\}, are skipped.
    // If they were read as syntax, the braces would upset the group nesting and b would be lost or
    // misplaced.
    for (const Case& c : cases)
        EXPECT_EQ(Body(c.body), c.text) << "body: " << c.body;
}

// These cases are whole documents and do not go through Body, because some of them put text before
// the outermost group or after its end.
TEST(RtfText, DocumentStructure)
{
    struct Case {
        const char* rtf;
        const char* text;
    } cases[] = {
        {R"({\rtf1 a\par b})", "a|b"},  // last paragraph without \par
        {R"({\rtf1 a\par\par})", "a|"}, // but no empty one after the last \par
        {R"({\rtf1 a\par}tail)", "a"},  // nothing after the outermost group
        {R"(lead{\rtf1 a})", "a"},
        {"{\\rtf1 a\\\r\nb}", "a|b"}, // backslash-newline is \par
        {R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1\green2\blue3;}a})", "a"},
        {R"({\rtf1{\*\fonttbl{\f0 Arial;}}a})", "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AllText(ParseRtf(c.rtf)), c.text) << c.rtf;
}

TEST(RtfFormat, FontAndColourTables)
{
    // The \panose group stands between \f0 and the font's name, and its digits must not get into
    // that name. The entry \red40; gives one component only: the other two are 0, not the 20 and
    // 30 of the entry before it.
    RtfDocument doc = ParseRtf(R"({\rtf1\deff1{\fonttbl{\f0\froman{\*\panose 02020603050405020304}Times New Roman;})"
                               R"({\f1\fswiss Arial;}}{\colortbl;\red10\green20\blue30;\red40;})"
                               R"(a\f0 b\f7 c\f1\cf1 d\cf0 e\cf1 f\cf2 g\cf9 h})");
    ASSERT_EQ(doc.paragraphs.size(), 1u);
    const auto& runs = doc.paragraphs[0].runs;
    // Each letter differs from the one before it in font or colour, so none of the eight merge.
    ASSERT_EQ(runs.size(), 8u);
    EXPECT_EQ(runs[0].text, "a");
    EXPECT_EQ(runs[0].format.fontName, "Arial"); // \deff1
    EXPECT_EQ(runs[1].format.fontName, "Times New Roman");
    EXPECT_EQ(runs[2].format.fontName, ""); // not in the table
    EXPECT_EQ(runs[3].text, "d");
    EXPECT_EQ(runs[3].format.color, (RtfColor{10, 20, 30, false}));
    EXPECT_EQ(runs[4].text, "e"); // empty first entry: auto
    EXPECT_EQ(runs[4].format.color, kAuto);
    // The same colour as d, yet a run of its own: only neighbours are merged, and e lies between
    // them.
    EXPECT_EQ(runs[5].text, "f");
    EXPECT_EQ(runs[6].text, "g");
    EXPECT_EQ(runs[6].format.color, (RtfColor{40, 0, 0, false}));
    EXPECT_EQ(runs[7].text, "h"); // beyond the table: auto
    EXPECT_EQ(runs[7].format.color, kAuto);
}

TEST(RtfFormat, GroupsPlainAndMerging)
{
    RtfDocument doc = ParseRtf(R"({\rtf1\fs20 {\b\i\ul a}{\b\i\ul b}c\b\i\ul d\ul0 e\ulnone\i0\b0 f\b\fs40\plain g})");
    ASSERT_EQ(doc.paragraphs.size(), 1u);
    const auto& runs = doc.paragraphs[0].runs;
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0].text, "ab"); // same format across two groups: one run
    EXPECT_EQ(runs[0].format, (RtfCharFormat{"", 20, true, true, true, kAuto}));
    EXPECT_EQ(runs[1].text, "c");
    EXPECT_EQ(runs[1].format, (RtfCharFormat{"", 20, false, false, false, kAuto}));
    EXPECT_EQ(runs[2].text, "d");
    EXPECT_EQ(runs[2].format, (RtfCharFormat{"", 20, true, true, true, kAuto}));
    EXPECT_EQ(runs[3].text, "e");
    EXPECT_EQ(runs[3].format, (RtfCharFormat{"", 20, true, true, false, kAuto}));
    EXPECT_EQ(runs[4].text, "f");
    EXPECT_EQ(runs[4].format, (RtfCharFormat{"", 20, false, false, false, kAuto}));
    EXPECT_EQ(runs[5].text, "g"); // \plain drops bold and goes back to 12 pt
    // Neither the 40 set just before \plain nor the 20 from the start of the document survives it.
    EXPECT_EQ(runs[5].format, (RtfCharFormat{"", 24, false, false, false, kAuto}));
}

// Input may stop at any point of an escape, a control word or a group, and the text read so far
// must remain. A \bin count larger than the input swallows what is left of it, so def is gone in
// that case.
TEST(RtfRobustness, BrokenDocumentsKeepWhatWasRead)
{
    // A parser that called itself for each group could run out of stack on 100000 braces. The
    // closing braces must still be counted past the depth cap, or def would not be back at the
    // outer level and would be dropped as well.
    std::string deep = "{\\rtf1 abc" + std::string(100000, '{') + "x" + std::string(100000, '}') + "def}";
    std::string deepOpen = "{\\rtf1 abc" + std::string(100000, '{') + "x";
    // Owned strings, since two inputs are built at run time and one holds a null byte, which is
    // why that one is given its length of 11.
    struct Case {
        std::string rtf;
        std::string text;
    } cases[] = {
        {"{\\rtf1 abc{{{", "abc"},
        {"{\\rtf1 abc\\pa", "abc"},
        {"{\\rtf1 abc\\", "abc"},
        {"{\\rtf1 abc\\'9", "abc"},
        {"{\\rtf1 abc\\'", "abc"},
        {"{\\rtf1 abc\\'9x}", "abcx"},
        {"{\\rtf1 abc\\u", "abc"},
        {"{\\rtf1 abc\\u-", "abc"}, // the '-' is the fallback character
        {"{\\rtf1 abc}}}}def", "abc"},
        {"}}}{\\rtf1 abc}", "abc"},
        {"{\\rtf1 \\fs999999999999 abc\\f99999999999999999999 d\\cf-5 e}", "abcde"},
        {"{\\rtf1 abc\\bin999999999999 def}", "abc"},
        {"{\\rtf1 abc{\\*", "abc"},
        {"{\\rtf1 abc{\\fonttbl{\\f0 Ari", "abc"},
        {deep, "abcdef"}, // content nested past the depth cap is dropped
        {deepOpen, "abc"},
        {"", ""},
        {"\\", ""},
        {std::string("{\\rtf1 a\0b}", 11), "ab"},
    };
    // The message is cut to 60 characters because the deep inputs run to 100000 characters and
    // more.
    for (const Case& c : cases)
        EXPECT_EQ(AllText(ParseRtf(c.rtf)), c.text) << c.rtf.substr(0, 60);

    // An oversized number must be brought into range, not wrapped round to a zero or negative
    // size.
    RtfDocument huge = ParseRtf("{\\rtf1 \\fs999999999999 abc}");
    ASSERT_EQ(huge.paragraphs.size(), 1u);
    EXPECT_GT(huge.paragraphs[0].runs[0].format.halfPoints, 0);
    EXPECT_LE(huge.paragraphs[0].runs[0].format.halfPoints, 2000);
}

TEST(RtfRobustness, RandomInputGivesValidUtf8)
{
    // Bytes biased towards RTF syntax so the parser's states are all reached.
    const std::string alphabet = std::string("{}\\\\\\'*;-0123456789abcdefuclparbfsi \r\n\x80\x93\xff") + '\0';
    // The seed is fixed, so a failing input comes up again on the next run; the standard lays down
    // the sequence of mt19937.
    std::mt19937 rng(12345);
    for (int n = 0; n < 3000; ++n) {
        // The tables come first so that a random \f0 or \cf1 can hit an entry. The outer group is
        // left open on purpose, and the random part lands inside it.
        std::string input = "{\\rtf1{\\fonttbl{\\f0 A;}}{\\colortbl;\\red1;}";
        int len = static_cast<int>(rng() % 200);
        for (int i = 0; i < len; ++i)
            input += alphabet[rng() % alphabet.size()];
        RtfDocument doc = ParseRtf(input);
        for (const RtfParagraph& p : doc.paragraphs) {
            for (std::size_t i = 0; i < p.runs.size(); ++i) {
                ASSERT_TRUE(IsValidUtf8(p.runs[i].text)) << input;
                ASSERT_FALSE(p.runs[i].text.empty()) << input;
                // Equal formats side by side would mean that the parser failed to merge two runs.
                // Runs of different paragraphs are not compared.
                if (i > 0) {
                    ASSERT_FALSE(p.runs[i].format == p.runs[i - 1].format) << input;
                }
            }
        }
    }
}

// Qt needs a QGuiApplication before fonts can be used, so tests that render belong in this
// fixture.
class RtfRender : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A process can have only one application object. This also covers a repeated run, where
        // the suite is set up again while the static object below is still alive.
        if (QGuiApplication::instance())
            return;
        // The platform is read when the application is constructed, so it has to be set before
        // that. The offscreen one needs no display, and a value from the environment wins over it.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, hence
        // static storage for all of them.
        static int argc = 1;
        static char name[] = "rtf_test";
        static char* argv[] = {name, nullptr};
        static QGuiApplication app(argc, argv);
    }
};

TEST_F(RtfRender, BlocksAndCharFormats)
{
    QTextDocument target;
    // Rendering must replace what is there, and the block count below would not come out right
    // with this text left in.
    target.setPlainText("old content");
    RtfRenderDefaults defaults;
    defaults.textColor = QColor(1, 2, 3);
    defaults.font = QFont("Fallback Sans");
    RenderRtf(ParseRtf(kHelpRtf), &target, defaults);

    // One block for each parsed paragraph: nine texts and nine blank lines.
    ASSERT_EQ(target.blockCount(), 18);
    QTextBlock yellow = target.findBlockByNumber(4);
    EXPECT_EQ(yellow.text(), "Yellow circles provide information on configuring jumpers and switches.");
    // The iterator walks fragments, stretches of one character format, which match the parser's
    // runs here.
    QTextBlock::iterator it = yellow.begin();
    ASSERT_FALSE(it.atEnd());
    QTextCharFormat bold = it.fragment().charFormat();
    EXPECT_EQ(it.fragment().text(), "Yellow circles");
    EXPECT_EQ(bold.fontWeight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(bold.fontPointSize(), 16.0);
    EXPECT_EQ(bold.fontFamilies().toStringList(), QStringList{"Verdana"});
    EXPECT_EQ(bold.foreground().color(), QColor(255, 255, 64));
    ++it;
    ASSERT_FALSE(it.atEnd());
    QTextCharFormat plain = it.fragment().charFormat();
    EXPECT_EQ(plain.fontWeight(), QFont::Normal);
    EXPECT_DOUBLE_EQ(plain.fontPointSize(), 12.0);
    EXPECT_EQ(plain.foreground().color(), QColor(255, 255, 255));

    // An empty line keeps the size of the text around it.
    QTextBlock empty = target.findBlockByNumber(5);
    EXPECT_TRUE(empty.text().isEmpty());
    EXPECT_DOUBLE_EQ(empty.charFormat().fontPointSize(), 12.0);

    // Auto colour and unnamed font come from the defaults; \line stays inside its block.
    RenderRtf(ParseRtf(R"({\rtf1 \i a\line b})"), &target, defaults);
    // The target still held the 18 blocks of the help text, so a count of 1 shows that it was
    // emptied first.
    ASSERT_EQ(target.blockCount(), 1);
    QTextBlock only = target.firstBlock();
    // The parser delivers \line as '\n'; in the document it has to be the line separator
    // character, as a paragraph break would start a second block.
    EXPECT_EQ(only.text(), QString("a") + QChar::LineSeparator + "b");
    QTextCharFormat autoFmt = only.begin().fragment().charFormat();
    EXPECT_EQ(autoFmt.foreground().color(), QColor(1, 2, 3));
    EXPECT_EQ(autoFmt.fontFamilies().toStringList(), QStringList{"Fallback Sans"});
    EXPECT_TRUE(autoFmt.fontItalic());
}

} // namespace
