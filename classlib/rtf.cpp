// The RTF reader; see rtf.h.
//
// One pass over the text: braces open and close groups that carry the character formatting
// and the destination (document text, font table, colour table, or something to read past);
// control words change the group on top; text goes into runs of one format each.

#include "rtf.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>

#include "sysutils.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxHalfPoints = 2000; // 1000 pt; beyond that only hurts the layout
constexpr int kMaxUnicodeSkip = 16;  // \ucN larger than this is nonsense from a broken writer
constexpr std::size_t kMaxFontName = 256;
// With value held to this bound, value * 10 + 9 stays far inside 64 bits, and the result, negated
// or not, fits the int that ReadControl casts it to.
constexpr std::int64_t kMaxParam = 1'000'000'000; // saturate numeric parameters here
// Cannot collide with a number from the document: parameters are held within plus or minus
// kMaxParam, so 0 and negative font numbers stay usable.
constexpr int kNoFont = std::numeric_limits<int>::min();

bool IsAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Where the text of a group goes.
enum class Destination { Text, FontTable, ColorTable, Skip };

// The control words the reader acts on; every other one is read past.
enum class Keyword {
    Par,
    Line,
    Tab,
    Char,
    Unicode,
    UnicodeSkip,
    Plain,
    Pard,
    Font,
    DefaultFont,
    FontSize,
    Bold,
    Italic,
    Underline,
    UnderlineNone,
    Color,
    Red,
    Green,
    Blue,
    FontTable,
    ColorTable,
    SkipDestination,
};

struct KeywordInfo {
    Keyword keyword;
    char32_t ch = 0; // for Keyword::Char
};

// Matches the whole word and its case, so "Par" is unknown. The result points into the static
// table and stays valid; nullptr means the word is read past.
const KeywordInfo* LookupWord(std::string_view word)
{
    using K = Keyword;
    static const std::unordered_map<std::string_view, KeywordInfo> table = {
        {"par", {K::Par}},
        {"sect", {K::Par}},
        {"page", {K::Par}},
        {"line", {K::Line}},
        {"tab", {K::Tab}},
        {"emdash", {K::Char, 0x2014}},
        {"endash", {K::Char, 0x2013}},
        {"bullet", {K::Char, 0x2022}},
        {"lquote", {K::Char, 0x2018}},
        {"rquote", {K::Char, 0x2019}},
        {"ldblquote", {K::Char, 0x201C}},
        {"rdblquote", {K::Char, 0x201D}},
        {"emspace", {K::Char, 0x2003}},
        {"enspace", {K::Char, 0x2002}},
        {"u", {K::Unicode}},
        {"uc", {K::UnicodeSkip}},
        {"plain", {K::Plain}},
        {"pard", {K::Pard}},
        {"f", {K::Font}},
        {"deff", {K::DefaultFont}},
        {"fs", {K::FontSize}},
        {"b", {K::Bold}},
        {"i", {K::Italic}},
        {"ul", {K::Underline}},
        {"uld", {K::Underline}},
        {"uldb", {K::Underline}},
        {"uldash", {K::Underline}},
        {"ulw", {K::Underline}},
        {"ulth", {K::Underline}},
        {"ulwave", {K::Underline}},
        {"ulnone", {K::UnderlineNone}},
        {"cf", {K::Color}},
        {"red", {K::Red}},
        {"green", {K::Green}},
        {"blue", {K::Blue}},
        {"fonttbl", {K::FontTable}},
        {"colortbl", {K::ColorTable}},
        // Destinations whose text is not document text, for writers that do not star them.
        {"info", {K::SkipDestination}},
        {"stylesheet", {K::SkipDestination}},
        {"pict", {K::SkipDestination}},
        {"object", {K::SkipDestination}},
        {"header", {K::SkipDestination}},
        {"headerl", {K::SkipDestination}},
        {"headerr", {K::SkipDestination}},
        {"headerf", {K::SkipDestination}},
        {"footer", {K::SkipDestination}},
        {"footerl", {K::SkipDestination}},
        {"footerr", {K::SkipDestination}},
        {"footerf", {K::SkipDestination}},
        {"footnote", {K::SkipDestination}},
        {"listtable", {K::SkipDestination}},
        {"listoverridetable", {K::SkipDestination}},
        {"revtbl", {K::SkipDestination}},
        {"rsidtbl", {K::SkipDestination}},
        {"filetbl", {K::SkipDestination}},
    };
    auto it = table.find(word);
    return it == table.end() ? nullptr : &it->second;
}

// Formatting as the document states it, with font and colour still as numbers. Resolve turns them
// into a name and a colour when text is flushed.
struct CharState {
    int font = kNoFont; // kNoFont: the document's \deff
    int halfPoints = 24;
    bool bold = false, italic = false, underline = false;
    int color = -1; // colour table index; out of range means auto
    bool operator==(const CharState&) const = default;
};

// State that ends with the closing brace. OpenGroup copies the parent's whole Group, so a nested
// group inherits the destination too, and everything inside a skipped group is skipped.
struct Group {
    CharState chr;
    int uc = 1;
    Destination destination = Destination::Text;
};

// Serves one Run only, which moves the document out. It holds a view of the source, so that text
// must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view source) : FSrc(source) {}

    RtfDocument Run()
    {
        while (FPos < FSrc.size() && !FDone) {
            const unsigned char c = static_cast<unsigned char>(FSrc[FPos++]);
            switch (c) {
            case '{': OpenGroup(); break;
            case '}': CloseGroup(); break;
            case '\\': ReadControl(); break;
            case '\r':
            case '\n': break; // line breaks in the source are not text
            default: OnText(c); break;
            }
        }
        // Order matters: FlushSurrogate may add a replacement character to the pending text, which
        // FlushText then moves into the paragraph.
        FlushSurrogate();
        FlushText();
        // Text after the last \par still makes a paragraph. Its mark comes from the last run,
        // because the group stack may be empty by now. Without runs nothing is added, so a
        // document ending in \par gets no extra empty line.
        if (!FParagraph.runs.empty()) {
            FParagraph.mark = FParagraph.runs.back().format;
            FDoc.paragraphs.push_back(std::move(FParagraph));
        }
        return std::move(FDoc);
    }

private:
    // ---- tokens ----

    void ReadControl()
    {
        if (FPos >= FSrc.size()) {
            FDone = true;
            return;
        }
        const unsigned char c = static_cast<unsigned char>(FSrc[FPos]);
        if (!IsAsciiLetter(c)) {
            ++FPos;
            if (c == '\'')
                ReadHexEscape();
            else
                OnControlSymbol(c);
            return;
        }
        const std::size_t start = FPos;
        while (FPos < FSrc.size() && IsAsciiLetter(static_cast<unsigned char>(FSrc[FPos])))
            ++FPos;
        const std::string_view word = FSrc.substr(start, FPos - start);
        bool negative = false;
        // A minus belongs to the word only if a digit follows. In "\b-x" it stays in the source
        // and is read as text.
        if (FPos + 1 < FSrc.size() && FSrc[FPos] == '-' && IsDigit(static_cast<unsigned char>(FSrc[FPos + 1]))) {
            negative = true;
            ++FPos;
        }
        bool hasParam = false;
        std::int64_t value = 0;
        while (FPos < FSrc.size() && IsDigit(static_cast<unsigned char>(FSrc[FPos]))) {
            hasParam = true;
            // Digits beyond the limit are still consumed, so 99999999999 yields 1000000000 and
            // leaves no digits behind as text.
            value = std::min<std::int64_t>(value * 10 + (FSrc[FPos] - '0'), kMaxParam);
            ++FPos;
        }
        // One space ends the control word and is dropped; a second one is text.
        if (FPos < FSrc.size() && FSrc[FPos] == ' ')
            ++FPos;
        const int param = static_cast<int>(negative ? -value : value);
        // The jump happens before any check of group or destination, so braces in the data never
        // upset the group count, even in skipped groups. The length is cut to what is left of the
        // source, keeping FPos within it.
        if (word == "bin" && param > 0) {
            // Raw bytes follow; they may contain braces and backslashes.
            FPos += std::min<std::size_t>(static_cast<std::size_t>(param), FSrc.size() - FPos);
        }
        OnControlWord(word, hasParam, param);
    }

    // \'hh: one byte of code page 1252 in two hex digits.
    void ReadHexEscape()
    {
        // A broken escape (one hex digit, or none) is dropped along with its digit.
        int value = 0, digits = 0;
        // "\'e4" gives 14 * 16 + 4 = 228. In "\'4g" the loop stops at 'g', which stays in the
        // source as ordinary text.
        while (digits < 2 && FPos < FSrc.size()) {
            const int d = HexDigitValue(static_cast<unsigned char>(FSrc[FPos]));
            if (d < 0)
                break;
            value = value * 16 + d;
            ++digits;
            ++FPos;
        }
        OnHex(digits == 2 ? value : -1);
    }

    void OpenGroup()
    {
        FlushSurrogate();
        FFallback = 0;
        // Past the depth limit groups are only counted. The stack stays as it is until the same
        // number of closers has brought FOverflow back to 0, so braces keep pairing up correctly.
        if (FOverflow > 0 || FStack.size() >= static_cast<std::size_t>(kRtfMaxGroupDepth)) {
            ++FOverflow;
            return;
        }
        FStack.push_back(FStack.empty() ? Group{} : FStack.back());
        FGroupStart = true;
    }

    void CloseGroup()
    {
        // Must come before the pop, so that the replacement character lands in the closing group
        // with its format.
        FlushSurrogate();
        FFallback = 0;
        FGroupStart = false;
        if (FOverflow > 0) {
            --FOverflow;
            return;
        }
        if (FStack.empty())
            return; // a stray closer before the document began
        // Saves an entry that lacks its ';'. After a proper "Arial;" the font number is already
        // kNoFont and the call changes nothing.
        if (FStack.back().destination == Destination::FontTable)
            CommitFont();
        FStack.pop_back();
        if (FStack.empty())
            FDone = true; // anything after the outermost group is not document
    }

    // True when the token belongs to the document body (inside a group we keep) and is not
    // the \uN fallback being skipped.
    bool Accept()
    {
        if (FOverflow > 0 || FStack.empty())
            return false;
        if (FFallback > 0) {
            --FFallback;
            return false;
        }
        return true;
    }

    void OnText(unsigned char c)
    {
        if (c < 0x20 && c != '\t')
            return; // stray control bytes are neither text nor fallback
        FGroupStart = false;
        if (!Accept())
            return;
        // Comes after Accept on purpose: a skipped fallback character between two surrogate halves
        // must not break up the pair.
        FlushSurrogate();
        const Destination destination = FStack.back().destination;
        if (c == ';' && destination == Destination::FontTable)
            CommitFont();
        else if (c == ';' && destination == Destination::ColorTable)
            CommitColor();
        else
            Emit(Cp1252ToUnicode(c));
    }

    // Unlike OnText, this does not treat ';' as the end of a table entry, so "\'3b" in a font
    // table becomes part of the name.
    void OnHex(int value)
    {
        FGroupStart = false;
        if (!Accept())
            return;
        FlushSurrogate();
        if (value >= 0)
            Emit(Cp1252ToUnicode(static_cast<std::uint8_t>(value)));
    }

    void OnControlSymbol(unsigned char c)
    {
        const bool atStart = FGroupStart;
        FGroupStart = false;
        if (c == '*' && atStart) {
            // Only valid as the first thing in a group; starred destinations we do not know
            // are skipped as a whole, and we know none.
            if (FOverflow == 0 && !FStack.empty())
                FStack.back().destination = Destination::Skip;
            return;
        }
        if (!Accept())
            return;
        FlushSurrogate();
        switch (c) {
        case '\\':
        case '{':
        case '}': Emit(c); break;
        case '~':
            Emit(0x00A0); // no-break space
            break;
        case '-':
            Emit(0x00AD); // optional hyphen
            break;
        case '_':
            Emit(0x2011); // no-break hyphen
            break;
        // With "\r\n" after the backslash only the '\r' gets here; Run then drops the '\n', so the
        // pair ends one paragraph, not two.
        case '\r':
        case '\n':
            EndParagraph(); // backslash-newline is an old form of \par
            break;
        default: break;
        }
    }

    void OnControlWord(std::string_view word, bool hasParam, int param)
    {
        const bool atStart = FGroupStart;
        FGroupStart = false;
        if (!Accept())
            return;
        const KeywordInfo* info = LookupWord(word);
        if (info == nullptr || info->keyword != Keyword::Unicode)
            FlushSurrogate();
        Group& g = FStack.back();
        if (g.destination == Destination::Skip || info == nullptr)
            return;
        CharState& chr = g.chr;
        // Toggle words: "\b" and "\b1" switch on, "\b0" switches off.
        const bool on = !hasParam || param != 0;
        switch (info->keyword) {
        case Keyword::Par: EndParagraph(); break;
        case Keyword::Line: Emit('\n'); break;
        case Keyword::Tab: Emit('\t'); break;
        case Keyword::Char: Emit(info->ch); break;
        case Keyword::Unicode: OnUnicode(hasParam ? param : 0, g.uc); break;
        case Keyword::UnicodeSkip: g.uc = std::clamp(hasParam ? param : 1, 0, kMaxUnicodeSkip); break;
        // Resets font, size, styles and colour but leaves g.uc alone, since that concerns reading
        // and not looks.
        case Keyword::Plain: chr = CharState{}; break;
        case Keyword::Pard: break; // paragraph formatting is not kept
        case Keyword::Font:
            // Inside the font table \fN starts an entry instead of choosing a font. Committing
            // first keeps a previous entry that had no ';'.
            if (g.destination == Destination::FontTable) {
                CommitFont();
                FFontNumber = hasParam ? param : 0;
            } else {
                chr.font = hasParam ? param : 0;
            }
            break;
        case Keyword::DefaultFont: FDefaultFont = hasParam ? param : 0; break;
        // A missing, zero or negative size falls back to 24 half points, which is 12 pt.
        case Keyword::FontSize: chr.halfPoints = hasParam && param > 0 ? std::min(param, kMaxHalfPoints) : 24; break;
        case Keyword::Bold: chr.bold = on; break;
        case Keyword::Italic: chr.italic = on; break;
        case Keyword::Underline: chr.underline = on; break;
        case Keyword::UnderlineNone: chr.underline = false; break;
        case Keyword::Color: chr.color = hasParam ? param : 0; break;
        case Keyword::Red: SetComponent(FRed, hasParam, param); break;
        case Keyword::Green: SetComponent(FGreen, hasParam, param); break;
        case Keyword::Blue: SetComponent(FBlue, hasParam, param); break;
        case Keyword::FontTable:
            // Counts only as the first word of a group. Elsewhere it is ignored, so a stray
            // \fonttbl cannot swallow document text. Fonts already stored stay, and an entry with
            // the same number replaces the old one.
            if (atStart) {
                g.destination = Destination::FontTable;
                FFontNumber = kNoFont;
                FFontName.clear();
            }
            break;
        case Keyword::ColorTable:
            if (atStart) {
                g.destination = Destination::ColorTable;
                // Colours are addressed by position, so a new table has to start again at index 0.
                FColors.clear();
                FRed = FGreen = FBlue = -1;
            }
            break;
        case Keyword::SkipDestination:
            if (atStart)
                g.destination = Destination::Skip;
            break;
        }
    }

    void OnUnicode(int param, int uc)
    {
        // The parameter is a signed 16-bit UTF-16 unit.
        int unit = param < 0 ? param + 65536 : param;
        FFallback = uc;
        if (unit < 0 || unit > 0xFFFF)
            unit = kReplacement;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            FlushSurrogate();
            FHighSurrogate = static_cast<char16_t>(unit);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (FHighSurrogate != 0) {
                Emit(0x10000 + ((static_cast<char32_t>(FHighSurrogate) - 0xD800) << 10)
                     + (static_cast<char32_t>(unit) - 0xDC00));
                FHighSurrogate = 0;
            } else {
                Emit(kReplacement);
            }
        } else {
            FlushSurrogate();
            if (unit >= 0x20 || unit == '\t')
                Emit(static_cast<char32_t>(unit));
        }
    }

    // ---- output ----

    void FlushSurrogate()
    {
        if (FHighSurrogate == 0)
            return;
        FHighSurrogate = 0;
        Emit(kReplacement);
    }

    // Sends a character where the current group's destination says: into the pending run, into the
    // font name being read, or nowhere for colour tables and skipped groups.
    void Emit(char32_t cp)
    {
        if (FStack.empty())
            return;
        const Group& g = FStack.back();
        if (g.destination == Destination::Text) {
            // Formats are compared only when text arrives, so "\b\b0" with nothing in between does
            // not split a run.
            if (!FPendingText.empty() && !(FPendingState == g.chr))
                FlushText();
            FPendingState = g.chr;
            AppendUtf8(FPendingText, cp);
        } else if (g.destination == Destination::FontTable && FFontNumber != kNoFont
                   && FFontName.size() < kMaxFontName) {
            // The limit is tested before appending, so a name may end a few bytes over
            // kMaxFontName but is never cut inside a character.
            AppendUtf8(FFontName, cp);
        }
    }

    void FlushText()
    {
        if (FPendingText.empty())
            return;
        // Font and colour numbers are looked up now, in the tables as they stand at this moment.
        RtfCharFormat format = Resolve(FPendingState);
        // Different states can resolve to the same format, such as two colour indexes beyond the
        // table. Merging them keeps the rule that adjacent runs differ.
        if (!FParagraph.runs.empty() && FParagraph.runs.back().format == format)
            FParagraph.runs.back().text += FPendingText;
        else
            FParagraph.runs.push_back(RtfRun{std::move(FPendingText), std::move(format)});
        // Needed on both paths: appending leaves the text in place, and a moved-from string has no
        // guaranteed content.
        FPendingText.clear();
    }

    void EndParagraph()
    {
        // A \par inside a table or a skipped group is no paragraph of the document.
        if (FStack.empty() || FStack.back().destination != Destination::Text)
            return;
        FlushText();
        // Taken from the current group and not from the last run, so "\fs48\par" gives an empty
        // line of 24 pt.
        FParagraph.mark = Resolve(FStack.back().chr);
        FDoc.paragraphs.push_back(std::move(FParagraph));
        FParagraph = RtfParagraph{};
    }

    RtfCharFormat Resolve(const CharState& s) const
    {
        RtfCharFormat f;
        auto font = FFonts.find(s.font == kNoFont ? FDefaultFont : s.font);
        // An unknown font number leaves the name empty, and the renderer then uses its default
        // family.
        if (font != FFonts.end())
            f.fontName = font->second;
        f.halfPoints = s.halfPoints;
        f.bold = s.bold;
        f.italic = s.italic;
        f.underline = s.underline;
        // For "\colortbl;\red255;" index 0 is the auto colour and index 1 is red; -1, 2 and beyond
        // stay auto.
        if (s.color >= 0 && static_cast<std::size_t>(s.color) < FColors.size())
            f.color = FColors[static_cast<std::size_t>(s.color)];
        return f;
    }

    // ---- tables ----

    void CommitFont()
    {
        // An all-blank name stores nothing. Resetting the number afterwards makes Emit ignore
        // characters until the next \fN, and makes a repeated call harmless.
        if (FFontNumber != kNoFont) {
            const std::size_t b = FFontName.find_first_not_of(' ');
            const std::size_t e = FFontName.find_last_not_of(' ');
            if (b != std::string::npos)
                FFonts[FFontNumber] = FFontName.substr(b, e - b + 1);
        }
        FFontNumber = kNoFont;
        FFontName.clear();
    }

    void SetComponent(int& component, bool hasParam, int param)
    {
        if (FStack.back().destination == Destination::ColorTable)
            component = std::clamp(hasParam ? param : 0, 0, 255);
    }

    // -1 marks a component that was not given. "\green128;" thus becomes 0, 128, 0, while a lone
    // ';' becomes auto.
    void CommitColor()
    {
        // An entry without components is the "auto" colour.
        if (FRed < 0 && FGreen < 0 && FBlue < 0)
            FColors.push_back(RtfColor{});
        else
            FColors.push_back(RtfColor{std::max(FRed, 0), std::max(FGreen, 0), std::max(FBlue, 0), false});
        FRed = FGreen = FBlue = -1;
    }

    std::string_view FSrc;
    std::size_t FPos = 0;
    bool FDone = false;

    // Empty before the first '{' and after the last '}'; Accept and Emit drop text in that state.
    std::vector<Group> FStack;
    std::size_t FOverflow = 0; // groups opened beyond kRtfMaxGroupDepth, read past
    bool FGroupStart = false;  // nothing but '{' (and maybe \*) read in this group yet
    int FFallback = 0;         // \uN fallback characters still to skip
    char16_t FHighSurrogate = 0;

    int FDefaultFont = 0; // \deffN
    std::map<int, std::string> FFonts;
    int FFontNumber = kNoFont;
    std::string FFontName;
    std::vector<RtfColor> FColors;
    int FRed = -1, FGreen = -1, FBlue = -1;

    RtfDocument FDoc;
    RtfParagraph FParagraph;
    std::string FPendingText;
    // Format of FPendingText; means something only while that text is not empty.
    CharState FPendingState;
};

} // namespace

std::string RtfParagraph::Text() const
{
    std::string text;
    for (const RtfRun& run : runs)
        text += run.text;
    return text;
}

// The result owns its strings, so the source may go away after the call.
RtfDocument ParseRtf(std::string_view rtf)
{
    return Parser(rtf).Run();
}
