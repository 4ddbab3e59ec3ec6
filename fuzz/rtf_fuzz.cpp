// Fuzzes the RTF reader with arbitrary bytes.
//
// ParseRtf never fails, so besides crashes and sanitizer reports the checks are the ones its
// header promises: run text is UTF-8 (it goes straight into the rich-text widget) and
// adjacent runs of a paragraph differ in format.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtf.h"

namespace {

[[noreturn]] void Finding(const char* what, std::size_t paragraph, std::size_t run)
{
    std::fprintf(stderr, "rtf_fuzz: %s (paragraph %zu, run %zu)\n", what, paragraph, run);
    std::abort();
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80     ? 1
            : (c >= 0xC2 && c <= 0xDF) ? 2
            : (c >= 0xE0 && c <= 0xEF) ? 3
            : (c >= 0xF0 && c <= 0xF4) ? 4
                                       : 0;
        if (len == 0 || len > s.size() - i)
            return false;
        char32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
            || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const RtfDocument doc = ParseRtf(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t p = 0; p < doc.paragraphs.size(); ++p) {
        const RtfParagraph& para = doc.paragraphs[p];
        if (!IsUtf8(para.mark.fontName))
            Finding("paragraph mark font name is not UTF-8", p, 0);
        for (std::size_t r = 0; r < para.runs.size(); ++r) {
            const RtfRun& run = para.runs[r];
            if (!IsUtf8(run.text))
                Finding("run text is not UTF-8", p, r);
            if (!IsUtf8(run.format.fontName))
                Finding("font name is not UTF-8", p, r);
            if (r > 0 && para.runs[r - 1].format == run.format)
                Finding("adjacent runs have the same format", p, r);
        }
    }
    return 0;
}
