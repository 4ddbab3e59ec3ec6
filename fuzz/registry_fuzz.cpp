// Fuzzes the registry file reader and writer with arbitrary bytes.
//
// Whatever Parse accepts, Serialize must write a file that parses again and serializes to
// the same text: the program rewrites the machine's registry file when it creates a key, so
// a file that does not survive its own rewrite would lose the scanner's values. A value set
// on the parsed file must read back with the same type and bytes after the rewrite.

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

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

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
    const std::string text1 = first.Serialize();

    RegFile second;
    if (!second.Parse(Bytes(text1), &error))
        Finding("the serialization does not parse again", error + "\n--- text ---\n" + text1);
    const std::string text2 = second.Serialize();
    if (text2 != text1)
        Finding("the serialization changes on a second round", "--- first ---\n" + text1 + "\n--- second ---\n" + text2);

    // A value made from the input itself: any type, any bytes, a name that may need quoting.
    RegValue value;
    const std::size_t n = size < 48 ? size : 48;
    for (std::size_t i = 0; i < n && i < 12; ++i)
        if (data[i] != '\r' && data[i] != '\n') // a value line cannot hold them; the API refuses them
            value.name += static_cast<char>(data[i]);
    value.type = size > 0 ? data[size - 1] % 12 : REG_BINARY;
    value.data.assign(data, data + n);
    const std::string path = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
    second.SetValue(path, value);
    const std::string text3 = second.Serialize();
    RegFile third;
    if (!third.Parse(Bytes(text3), &error))
        Finding("the file with a value set does not parse again", error + "\n--- text ---\n" + text3);
    const RegValue* back = third.FindValue(path, value.name);
    if (back == nullptr || back->type != value.type || back->data != value.data)
        Finding("a value set does not read back the same", "--- text ---\n" + text3);
    return 0;
}
