// Fuzzes the registry file reader and writer with arbitrary bytes.
//
// The file is shared with every other program that keeps keys in it, so whatever Parse
// accepts must come back byte for byte: unchanged it serializes to the input itself; with a
// key and a value of ours added, the input is still there in order (only our text is new);
// with values replaced, the result parses again, serializes the same a second time, and the
// values read back with the type and bytes that were set.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "registry_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// `part` in order within `whole` (the bytes between may be anything): linear.
bool IsSubsequence(const std::vector<std::uint8_t>& part, const std::string& whole)
{
    std::size_t i = 0;
    for (char c : whole)
        if (i < part.size() && static_cast<std::uint8_t>(c) == part[i])
            ++i;
    return i == part.size();
}

void ExpectReadsBack(RegFile& file, const std::string& path, const RegValue& value, const std::string& text)
{
    const RegValue* back = file.FindValue(path, value.name);
    if (back == nullptr || back->type != value.type || back->data != value.data)
        Finding("a value set does not read back the same", "--- text ---\n" + text);
}

// Serializes `file`, parses the text again and checks it is stable; returns the reparse.
RegFile Reparse(const RegFile& file, std::string& text)
{
    text = file.Serialize();
    RegFile again;
    std::string error;
    if (!again.Parse(Bytes(text), &error))
        Finding("the serialization does not parse again", error + "\n--- text ---\n" + text);
    if (again.Serialize() != text)
        Finding("the serialization changes on a second round", "--- text ---\n" + text);
    return again;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> input(data, data + size);
    RegFile first;
    std::string error;
    if (!first.Parse(input, &error)) {
        if (error.empty())
            Finding("Parse failed without saying why", "");
        return 0;
    }
    if (Bytes(first.Serialize()) != input)
        Finding("an unchanged file does not serialize to its own bytes", "");

    const std::string ours = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
    // A value made from the input itself: any type, any bytes, a name that may need quoting.
    RegValue value;
    const std::size_t n = size < 48 ? size : 48;
    for (std::size_t i = 0; i < n && i < 12; ++i)
        if (data[i] != '\r' && data[i] != '\n') // a value line cannot hold them; the API refuses them
            value.name += static_cast<char>(data[i]);
    value.type = size > 0 ? data[size - 1] % 12 : REG_BINARY;
    value.data.assign(data, data + n);

    // Added only: the input stays there, in order.
    {
        RegFile f;
        f.Parse(input);
        RegValue added = value;
        added.name = "\x01 added by the fuzzer " + value.name;
        const std::string path = "Fuzz\\" + std::string(reinterpret_cast<const char*>(data), n < 8 ? n : 8);
        f.SetValue(ours, added);
        f.CreateKey(path);
        std::string text;
        RegFile back = Reparse(f, text);
        if (!IsSubsequence(input, text))
            Finding("adding a key and a value lost bytes of the file", "--- text ---\n" + text);
        ExpectReadsBack(back, ours, added, text);
        if (back.FindKey(path) == nullptr && !back.HasKeyBelow(path))
            Finding("an added key is not there", "--- text ---\n" + text);
    }

    // Replaced: what slotscan does, and the value from the input, which may hit any name.
    {
        RegFile f;
        f.Parse(input);
        const RegValue num{"NumDevices", REG_DWORD, {static_cast<std::uint8_t>(size), 0, 0, 0}};
        f.SetValue(ours, num);
        f.SetValue(ours, value);
        std::string text;
        RegFile back = Reparse(f, text);
        ExpectReadsBack(back, ours, value, text);
        bool sameName = value.name.size() == num.name.size();
        for (std::size_t i = 0; sameName && i < value.name.size(); ++i)
            sameName = std::toupper(static_cast<unsigned char>(value.name[i])) == std::toupper(num.name[i]);
        if (!sameName)
            ExpectReadsBack(back, ours, num, text);
        // The same values again change nothing.
        back.SetValue(ours, value);
        if (back.Serialize() != text)
            Finding("setting a value to what it is changes the file", "--- text ---\n" + text);
    }
    return 0;
}
