#include "rtf.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxHalfPoints = 2000;     // 1000 pt; beyond that only hurts the layout
constexpr int kMaxUnicodeSkip = 16;      // \ucN larger than this is nonsense from a broken writer
constexpr std::size_t kMaxFontName = 256;
constexpr std::int64_t kMaxParam = 1'000'000'000;  // saturate numeric parameters here
constexpr int kNoFont = std::numeric_limits<int>::min();

// Windows-1252 0x80..0x9F; 0 marks the five unassigned codes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

char32_t Cp1252ToUnicode(unsigned char c) {
    if (c >= 0x80 && c < 0xA0) {
        char16_t u = kCp1252High[c - 0x80];
        return u ? u : kReplacement;
    }
    return c;  // the rest of 1252 coincides with Latin-1
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Dest { Text, FontTable, ColorTable, Skip };

enum class Kw {
    Par, Line, Tab, Char, Unicode, UnicodeSkip, Plain, Pard, Font, DefaultFont, FontSize,
    Bold, Italic, Underline, UnderlineNone, Color, Red, Green, Blue, FontTable, ColorTable,
    SkipDest,
};

struct KwInfo {
    Kw kw;
    char32_t ch = 0;  // for Kw::Char
};

const KwInfo* LookupWord(std::string_view word) {
    static const std::unordered_map<std::string_view, KwInfo> table = {
        {"par", {Kw::Par}}, {"sect", {Kw::Par}}, {"page", {Kw::Par}},
        {"line", {Kw::Line}}, {"tab", {Kw::Tab}},
        {"emdash", {Kw::Char, 0x2014}}, {"endash", {Kw::Char, 0x2013}},
        {"bullet", {Kw::Char, 0x2022}},
        {"lquote", {Kw::Char, 0x2018}}, {"rquote", {Kw::Char, 0x2019}},
        {"ldblquote", {Kw::Char, 0x201C}}, {"rdblquote", {Kw::Char, 0x201D}},
        {"emspace", {Kw::Char, 0x2003}}, {"enspace", {Kw::Char, 0x2002}},
        {"u", {Kw::Unicode}}, {"uc", {Kw::UnicodeSkip}},
        {"plain", {Kw::Plain}}, {"pard", {Kw::Pard}},
        {"f", {Kw::Font}}, {"deff", {Kw::DefaultFont}}, {"fs", {Kw::FontSize}},
        {"b", {Kw::Bold}}, {"i", {Kw::Italic}},
        {"ul", {Kw::Underline}}, {"uld", {Kw::Underline}}, {"uldb", {Kw::Underline}},
        {"uldash", {Kw::Underline}}, {"ulw", {Kw::Underline}}, {"ulth", {Kw::Underline}},
        {"ulwave", {Kw::Underline}}, {"ulnone", {Kw::UnderlineNone}},
        {"cf", {Kw::Color}}, {"red", {Kw::Red}}, {"green", {Kw::Green}}, {"blue", {Kw::Blue}},
        {"fonttbl", {Kw::FontTable}}, {"colortbl", {Kw::ColorTable}},
        // Destinations whose text is not document text, for writers that do not star them.
        {"info", {Kw::SkipDest}}, {"stylesheet", {Kw::SkipDest}}, {"pict", {Kw::SkipDest}},
        {"object", {Kw::SkipDest}}, {"header", {Kw::SkipDest}}, {"headerl", {Kw::SkipDest}},
        {"headerr", {Kw::SkipDest}}, {"headerf", {Kw::SkipDest}}, {"footer", {Kw::SkipDest}},
        {"footerl", {Kw::SkipDest}}, {"footerr", {Kw::SkipDest}}, {"footerf", {Kw::SkipDest}},
        {"footnote", {Kw::SkipDest}}, {"listtable", {Kw::SkipDest}},
        {"listoverridetable", {Kw::SkipDest}}, {"revtbl", {Kw::SkipDest}},
        {"rsidtbl", {Kw::SkipDest}}, {"filetbl", {Kw::SkipDest}},
    };
    auto it = table.find(word);
    return it == table.end() ? nullptr : &it->second;
}

struct CharState {
    int font = kNoFont;  // kNoFont: the document's \deff
    int halfPoints = 24;
    bool bold = false, italic = false, underline = false;
    int color = -1;  // colour table index; out of range means auto
    bool operator==(const CharState&) const = default;
};

struct Group {
    CharState chr;
    int uc = 1;
    Dest dest = Dest::Text;
};

class Parser {
public:
    explicit Parser(std::string_view src) : src_(src) {}

    RtfDocument Run() {
        while (pos_ < src_.size() && !done_) {
            unsigned char c = static_cast<unsigned char>(src_[pos_++]);
            switch (c) {
            case '{': OpenGroup(); break;
            case '}': CloseGroup(); break;
            case '\\': ReadControl(); break;
            case '\r': case '\n': break;  // line breaks in the source are not text
            default: OnText(c); break;
            }
        }
        FlushSurrogate();
        FlushText();
        if (!paragraph_.runs.empty()) {
            paragraph_.mark = paragraph_.runs.back().format;
            doc_.paragraphs.push_back(std::move(paragraph_));
        }
        return std::move(doc_);
    }

private:
    // ---- tokens ----

    void ReadControl() {
        if (pos_ >= src_.size()) {
            done_ = true;
            return;
        }
        unsigned char c = static_cast<unsigned char>(src_[pos_]);
        if (!IsAsciiLetter(c)) {
            ++pos_;
            if (c == '\'') {
                // A broken escape (one hex digit, or none) is dropped along with its digit.
                int value = 0, digits = 0;
                while (digits < 2 && pos_ < src_.size()) {
                    int d = HexValue(static_cast<unsigned char>(src_[pos_]));
                    if (d < 0) break;
                    value = value * 16 + d;
                    ++digits;
                    ++pos_;
                }
                OnHex(digits == 2 ? value : -1);
            } else {
                OnControlSymbol(c);
            }
            return;
        }
        std::size_t start = pos_;
        while (pos_ < src_.size() && IsAsciiLetter(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        std::string_view word = src_.substr(start, pos_ - start);
        bool negative = false;
        if (pos_ + 1 < src_.size() && src_[pos_] == '-' &&
            IsDigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            negative = true;
            ++pos_;
        }
        bool hasParam = false;
        std::int64_t value = 0;
        while (pos_ < src_.size() && IsDigit(static_cast<unsigned char>(src_[pos_]))) {
            hasParam = true;
            value = std::min<std::int64_t>(value * 10 + (src_[pos_] - '0'), kMaxParam);
            ++pos_;
        }
        if (pos_ < src_.size() && src_[pos_] == ' ') ++pos_;
        int param = static_cast<int>(negative ? -value : value);
        if (word == "bin" && param > 0) {
            // Raw bytes follow; they may contain braces and backslashes.
            pos_ += std::min<std::size_t>(static_cast<std::size_t>(param), src_.size() - pos_);
        }
        OnControlWord(word, hasParam, param);
    }

    void OpenGroup() {
        FlushSurrogate();
        fallback_ = 0;
        if (overflow_ > 0 || stack_.size() >= static_cast<std::size_t>(kRtfMaxGroupDepth)) {
            ++overflow_;
            return;
        }
        stack_.push_back(stack_.empty() ? Group{} : stack_.back());
        groupStart_ = true;
    }

    void CloseGroup() {
        FlushSurrogate();
        fallback_ = 0;
        groupStart_ = false;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        if (stack_.empty()) return;  // a stray closer before the document began
        if (stack_.back().dest == Dest::FontTable) CommitFont();
        stack_.pop_back();
        if (stack_.empty()) done_ = true;  // anything after the outermost group is not document
    }

    // True when the token belongs to the document body (inside a group we keep) and is not
    // the \uN fallback being skipped.
    bool Accept() {
        if (overflow_ > 0 || stack_.empty()) return false;
        if (fallback_ > 0) {
            --fallback_;
            return false;
        }
        return true;
    }

    void OnText(unsigned char c) {
        if (c < 0x20 && c != '\t') return;  // stray control bytes are neither text nor fallback
        groupStart_ = false;
        if (!Accept()) return;
        FlushSurrogate();
        Dest dest = stack_.back().dest;
        if (c == ';' && dest == Dest::FontTable) {
            CommitFont();
        } else if (c == ';' && dest == Dest::ColorTable) {
            CommitColor();
        } else {
            Emit(Cp1252ToUnicode(c));
        }
    }

    void OnHex(int value) {
        groupStart_ = false;
        if (!Accept()) return;
        FlushSurrogate();
        if (value >= 0) Emit(Cp1252ToUnicode(static_cast<unsigned char>(value)));
    }

    void OnControlSymbol(unsigned char c) {
        bool atStart = groupStart_;
        groupStart_ = false;
        if (c == '*' && atStart) {
            // Only valid as the first thing in a group; starred destinations we do not know
            // are skipped as a whole, and we know none.
            if (overflow_ == 0 && !stack_.empty()) stack_.back().dest = Dest::Skip;
            return;
        }
        if (!Accept()) return;
        FlushSurrogate();
        switch (c) {
        case '\\': case '{': case '}': Emit(c); break;
        case '~': Emit(0x00A0); break;  // no-break space
        case '-': Emit(0x00AD); break;  // optional hyphen
        case '_': Emit(0x2011); break;  // no-break hyphen
        case '\r': case '\n': EndParagraph(); break;  // backslash-newline is an old form of \par
        default: break;
        }
    }

    void OnControlWord(std::string_view word, bool hasParam, int param) {
        bool atStart = groupStart_;
        groupStart_ = false;
        if (!Accept()) return;
        const KwInfo* info = LookupWord(word);
        if (!info || info->kw != Kw::Unicode) FlushSurrogate();
        Group& g = stack_.back();
        if (g.dest == Dest::Skip || !info) return;
        CharState& chr = g.chr;
        bool on = !hasParam || param != 0;
        switch (info->kw) {
        case Kw::Par: EndParagraph(); break;
        case Kw::Line: Emit('\n'); break;
        case Kw::Tab: Emit('\t'); break;
        case Kw::Char: Emit(info->ch); break;
        case Kw::Unicode: OnUnicode(hasParam ? param : 0, g.uc); break;
        case Kw::UnicodeSkip: g.uc = std::clamp(hasParam ? param : 1, 0, kMaxUnicodeSkip); break;
        case Kw::Plain: chr = CharState{}; break;
        case Kw::Pard: break;  // paragraph formatting is not kept
        case Kw::Font:
            if (g.dest == Dest::FontTable) {
                CommitFont();
                fontNumber_ = hasParam ? param : 0;
            } else {
                chr.font = hasParam ? param : 0;
            }
            break;
        case Kw::DefaultFont: deff_ = hasParam ? param : 0; break;
        case Kw::FontSize:
            chr.halfPoints = hasParam && param > 0 ? std::min(param, kMaxHalfPoints) : 24;
            break;
        case Kw::Bold: chr.bold = on; break;
        case Kw::Italic: chr.italic = on; break;
        case Kw::Underline: chr.underline = on; break;
        case Kw::UnderlineNone: chr.underline = false; break;
        case Kw::Color: chr.color = hasParam ? param : 0; break;
        case Kw::Red: SetComponent(red_, hasParam, param); break;
        case Kw::Green: SetComponent(green_, hasParam, param); break;
        case Kw::Blue: SetComponent(blue_, hasParam, param); break;
        case Kw::FontTable:
            if (atStart) {
                g.dest = Dest::FontTable;
                fontNumber_ = kNoFont;
                fontName_.clear();
            }
            break;
        case Kw::ColorTable:
            if (atStart) {
                g.dest = Dest::ColorTable;
                colors_.clear();
                red_ = green_ = blue_ = -1;
            }
            break;
        case Kw::SkipDest:
            if (atStart) g.dest = Dest::Skip;
            break;
        }
    }

    void OnUnicode(int param, int uc) {
        // The parameter is a signed 16-bit UTF-16 unit.
        int unit = param < 0 ? param + 65536 : param;
        fallback_ = uc;
        if (unit < 0 || unit > 0xFFFF) unit = kReplacement;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            FlushSurrogate();
            highSurrogate_ = static_cast<char16_t>(unit);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (highSurrogate_) {
                Emit(0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) +
                     (static_cast<char32_t>(unit) - 0xDC00));
                highSurrogate_ = 0;
            } else {
                Emit(kReplacement);
            }
        } else {
            FlushSurrogate();
            if (unit >= 0x20 || unit == '\t') Emit(static_cast<char32_t>(unit));
        }
    }

    // ---- output ----

    void FlushSurrogate() {
        if (!highSurrogate_) return;
        highSurrogate_ = 0;
        Emit(kReplacement);
    }

    void Emit(char32_t cp) {
        if (stack_.empty()) return;
        const Group& g = stack_.back();
        if (g.dest == Dest::Text) {
            if (!pendingText_.empty() && !(pendingState_ == g.chr)) FlushText();
            pendingState_ = g.chr;
            AppendUtf8(pendingText_, cp);
        } else if (g.dest == Dest::FontTable && fontNumber_ != kNoFont &&
                   fontName_.size() < kMaxFontName) {
            AppendUtf8(fontName_, cp);
        }
    }

    void FlushText() {
        if (pendingText_.empty()) return;
        RtfCharFormat format = Resolve(pendingState_);
        if (!paragraph_.runs.empty() && paragraph_.runs.back().format == format) {
            paragraph_.runs.back().text += pendingText_;
        } else {
            paragraph_.runs.push_back(RtfRun{std::move(pendingText_), std::move(format)});
        }
        pendingText_.clear();
    }

    void EndParagraph() {
        if (stack_.empty() || stack_.back().dest != Dest::Text) return;
        FlushText();
        paragraph_.mark = Resolve(stack_.back().chr);
        doc_.paragraphs.push_back(std::move(paragraph_));
        paragraph_ = RtfParagraph{};
    }

    RtfCharFormat Resolve(const CharState& s) const {
        RtfCharFormat f;
        auto font = fonts_.find(s.font == kNoFont ? deff_ : s.font);
        if (font != fonts_.end()) f.fontName = font->second;
        f.halfPoints = s.halfPoints;
        f.bold = s.bold;
        f.italic = s.italic;
        f.underline = s.underline;
        if (s.color >= 0 && static_cast<std::size_t>(s.color) < colors_.size())
            f.color = colors_[static_cast<std::size_t>(s.color)];
        return f;
    }

    // ---- tables ----

    void CommitFont() {
        if (fontNumber_ != kNoFont) {
            std::size_t b = fontName_.find_first_not_of(' ');
            std::size_t e = fontName_.find_last_not_of(' ');
            if (b != std::string::npos) fonts_[fontNumber_] = fontName_.substr(b, e - b + 1);
        }
        fontNumber_ = kNoFont;
        fontName_.clear();
    }

    void SetComponent(int& component, bool hasParam, int param) {
        if (stack_.back().dest == Dest::ColorTable) component = std::clamp(hasParam ? param : 0, 0, 255);
    }

    void CommitColor() {
        // An entry without components is the "auto" colour.
        if (red_ < 0 && green_ < 0 && blue_ < 0)
            colors_.push_back(RtfColor{});
        else
            colors_.push_back(RtfColor{std::max(red_, 0), std::max(green_, 0), std::max(blue_, 0), false});
        red_ = green_ = blue_ = -1;
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    bool done_ = false;

    std::vector<Group> stack_;
    std::size_t overflow_ = 0;  // groups opened beyond kRtfMaxGroupDepth, read past
    bool groupStart_ = false;  // nothing but '{' (and maybe \*) read in this group yet
    int fallback_ = 0;       // \uN fallback characters still to skip
    char16_t highSurrogate_ = 0;

    int deff_ = 0;
    std::map<int, std::string> fonts_;
    int fontNumber_ = kNoFont;
    std::string fontName_;
    std::vector<RtfColor> colors_;
    int red_ = -1, green_ = -1, blue_ = -1;

    RtfDocument doc_;
    RtfParagraph paragraph_;
    std::string pendingText_;
    CharState pendingState_;
};

}  // namespace

std::string RtfParagraph::Text() const {
    std::string text;
    for (const RtfRun& run : runs) text += run.text;
    return text;
}

RtfDocument ParseRtf(std::string_view rtf) { return Parser(rtf).Run(); }
