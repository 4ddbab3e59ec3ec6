// The registry file at the sizes people point SETUP_REGISTRY at: whole-machine exports with
// hundreds of thousands of keys, and keys with very many values.
//
//   BM_RegistryRead64Records     the support component's read: open, 2 queries, close
//   BM_OpenKey/<keys>            the same in a file of <keys> other keys, ours last
//   BM_OpenKeyUtf16/<keys>       the same in a version 5.00 UTF-16LE export
//   BM_CreateKey/<keys>          the open when our key is missing: it is created (file rewritten)
//   BM_SlotscanWrite/<keys>      slotscan's update: load, set both values, replace the file
//   BM_ManyValues/<values>       one key with <values> values: parse, set one, serialize
//
// Each size comes in steps of 10, so scripts/bench.sh can check that the cost grows linearly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
constexpr int kRecords = 64;

std::string Hex(const std::vector<unsigned char>& data)
{
    std::string s;
    char hex[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        s += hex;
        if (i + 1 < data.size())
            s += (i % 25 == 24 ? ",\\\r\n  " : ",");
    }
    return s;
}

std::vector<unsigned char> Records(unsigned vendorLow, unsigned vendorHigh)
{
    std::vector<unsigned char> data(kRecords * 64);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t inRecord = i % 64;
        data[i] = static_cast<unsigned char>(inRecord == 0 ? vendorLow : inRecord == 1 ? vendorHigh : (i * 37) & 0xFF);
    }
    return data;
}

std::string OurKey()
{
    return "[HKEY_LOCAL_MACHINE\\" + std::string(kKey) + "]\r\n\"NumDevices\"=dword:00000040\r\n"
           "\"PCICommonConfig\"=hex:" + Hex(Records(0x34, 0x12)) + "\r\n\r\n";
}

// A whole-machine export: `keys` keys of some 190 bytes with a string, a number and a short
// binary value each, then our key when `withOurs`.
std::string ExportText(int keys, bool withOurs)
{
    std::string s = "REGEDIT4\r\n\r\n";
    char line[512];
    for (int k = 0; k < keys; ++k) {
        std::snprintf(line, sizeof line,
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%03d\\Product%06d\\Settings]\r\n"
                      "\"InstallPath\"=\"C:\\\\Program Files\\\\Vendor%03d\\\\App%06d\"\r\n"
                      "\"Version\"=dword:%08x\r\n"
                      "\"Flags\"=hex:01,00,%02x,00,ff,ff,00,00\r\n\r\n",
                      k % 997, k, k % 997, k, k, k & 0xFF);
        s += line;
    }
    if (withOurs)
        s += OurKey();
    return s;
}

// The same export in version 5.00 UTF-16LE with byte order mark, as regedit writes it.
std::string Utf16(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    out.reserve(2 + 2 * ascii.size());
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string Utf16Export(int keys)
{
    std::string text = ExportText(keys, true);
    text.replace(0, 8, "Windows Registry Editor Version 5.00");
    return Utf16(text);
}

// One key with `values` values of about 40 bytes each.
std::string ManyValuesText(int values)
{
    std::string s = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\r\n";
    char line[128];
    for (int v = 0; v < values; ++v) {
        std::snprintf(line, sizeof line, "\"Value%07d\"=dword:%08x\r\n", v, v);
        s += line;
    }
    return s + "\r\n";
}

// A fresh folder with registry.reg holding `text`, named by SETUP_REGISTRY; removed at the end.
class Fixture {
public:
    explicit Fixture(const std::string& text) : FText(text)
    {
        char dir[] = "/tmp/setup-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FDir = dir;
        FPath = (FDir / "registry.reg").string();
        Reset();
        setenv("SETUP_REGISTRY", FPath.c_str(), 1);
    }
    ~Fixture() { fs::remove_all(FDir); }
    void Reset() const
    {
        std::ofstream out(FPath, std::ios::binary | std::ios::trunc);
        out.write(FText.data(), static_cast<std::streamsize>(FText.size()));
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FText;
    fs::path FDir;
    std::string FPath;
};

// The support component's read; false when the records did not come back.
bool ReadRecords(std::vector<BYTE>& records)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr, &key,
                        &disposition)
        != ERROR_SUCCESS)
        return false;
    BYTE count[4];
    DWORD type = REG_NONE, size = sizeof count;
    LONG rc1 = RegQueryValueExA(key, "NumDevices", nullptr, &type, count, &size);
    DWORD read = static_cast<DWORD>(records.size());
    LONG rc2 = RegQueryValueExA(key, "PCICommonConfig", nullptr, &type, records.data(), &read);
    RegCloseKey(key);
    return rc1 == ERROR_SUCCESS && rc2 == ERROR_SUCCESS && read == records.size() && count[0] == kRecords;
}

void RunReads(benchmark::State& state, const std::string& text)
{
    const Fixture fixture(text);
    std::vector<BYTE> records(kRecords * 64);
    for (auto _ : state) {
        if (!ReadRecords(records)) {
            state.SkipWithError("the records did not read back");
            break;
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_RegistryRead64Records(benchmark::State& state)
{
    RunReads(state, "REGEDIT4\r\n\r\n" + OurKey());
}
BENCHMARK(BM_RegistryRead64Records);

void BM_OpenKey(benchmark::State& state)
{
    RunReads(state, ExportText(static_cast<int>(state.range(0)), true));
}
BENCHMARK(BM_OpenKey)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_OpenKeyUtf16(benchmark::State& state)
{
    RunReads(state, Utf16Export(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_OpenKeyUtf16)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_CreateKey(benchmark::State& state)
{
    const Fixture fixture(ExportText(static_cast<int>(state.range(0)), false));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.Reset();
        state.ResumeTiming();
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr,
                            &key, &disposition)
                != ERROR_SUCCESS
            || disposition != REG_CREATED_NEW_KEY) {
            state.SkipWithError("the key was not created");
            break;
        }
        RegCloseKey(key);
    }
}
BENCHMARK(BM_CreateKey)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_SlotscanWrite(benchmark::State& state)
{
    const Fixture fixture(ExportText(static_cast<int>(state.range(0)), true));
    const std::vector<unsigned char> records = Records(0x17, 0x5A);
    const RegValue num{"NumDevices", REG_DWORD, {kRecords, 0, 0, 0}};
    const RegValue config{"PCICommonConfig", REG_BINARY, {records.begin(), records.end()}};
    for (auto _ : state) {
        RegistryWriteLock lock(fixture.Path());
        RegFile reg;
        if (!reg.Load(fixture.Path())) {
            state.SkipWithError("the file did not load");
            break;
        }
        reg.SetValue(kKey, num);
        reg.SetValue(kKey, config);
        if (!reg.SaveAtomic(fixture.Path())) {
            state.SkipWithError("the file was not written");
            break;
        }
    }
}
BENCHMARK(BM_SlotscanWrite)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ManyValues(benchmark::State& state)
{
    const std::string text = ManyValuesText(static_cast<int>(state.range(0)));
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const RegValue added{"Added", REG_DWORD, {1, 0, 0, 0}};
    for (auto _ : state) {
        RegFile reg;
        if (!reg.Parse(bytes)) {
            state.SkipWithError("the file did not parse");
            break;
        }
        reg.SetValue("SOFTWARE\\Big", added);
        std::string out = reg.Serialize();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ManyValues)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace
