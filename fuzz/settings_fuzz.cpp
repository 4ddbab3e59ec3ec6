// Fuzzes the reader of the settings file, which a root service and the udev helper read.
//
// The reader takes only what the writer makes: whatever it accepts is written back as the
// canonical text, which reads back to the same settings and writes the same text again (so
// nothing is dropped or reinterpreted between a read and a write); every value it hands on
// is within the ranges the plan relies on; and a refusal always says which line and why.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "settings_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool SlotName(const std::string& tty)
{
    if (tty.size() < 5 || tty.size() > 8 || tty.compare(0, 4, "ttyS") != 0)
        return false;
    for (std::size_t i = 4; i < tty.size(); ++i)
        if (tty[i] < '0' || tty[i] > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cardlib::Settings settings;
    std::string error;
    if (!cardlib::ParseSettings(text, settings, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            Finding("a refusal without a one-line reason", error);
        return 0;
    }
    for (const cardlib::FifoChoice& f : settings.fifo)
        if (f.index < 0 || f.index > 7 || f.bytes < 1 || f.bytes > 255 || f.pci.size() < 12
            || f.pci.find('/') != std::string::npos)
            Finding("an rx-trigger out of range", f.pci);
    for (const cardlib::BeforeRecord& r : settings.before)
        if (r.index < 0 || r.index > 7 || !SlotName(r.tty) || r.type < 0 || r.type > 255 || r.port < 0 || r.irq < 0
            || r.baudBase < 0 || r.pci.find('/') != std::string::npos)
            Finding("a before record out of range", r.pci + " " + r.tty);
    const std::string written = cardlib::SettingsText(settings);
    cardlib::Settings again;
    if (!cardlib::ParseSettings(written, again, error))
        Finding("the written text is refused", error + "\n" + written);
    if (!(again == settings))
        Finding("the written text reads back otherwise", written);
    if (cardlib::SettingsText(again) != written)
        Finding("the text changes when written again", written);
    return 0;
}
