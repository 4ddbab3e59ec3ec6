// Reading the installed-cards records the way the support component does: open the key,
// read the count and the 64 records of 64 bytes, close. Every open reads and parses the
// whole file, so this is the file-backed registry's cost per look-up.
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

constexpr const char* kKey = "Software\\SLOTSCAN\\KBusCfg\\Parameters";
constexpr int kRecords = 64;

// A REGEDIT4 file as slotscan writes it, 64 records (vendor 0x1234, varied bytes), in a
// fresh temporary folder named by SETUP_REGISTRY.
std::string WriteRegistry()
{
    char dir[] = "/tmp/setup-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const std::string path = std::string(dir) + "/registry.reg";
    std::ofstream out(path, std::ios::binary);
    out << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" << kKey << "]\r\n";
    out << "\"NumDevices\"=dword:" << "00000040" << "\r\n";
    out << "\"PCICommonConfig\"=hex:";
    const int total = kRecords * 64;
    for (int i = 0; i < total; ++i) {
        const int inRecord = i % 64;
        unsigned value = inRecord == 0 ? 0x34 : inRecord == 1 ? 0x12 : static_cast<unsigned>((i * 37) & 0xFF);
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", value);
        out << hex;
        if (i + 1 < total)
            out << (i % 25 == 24 ? ",\\\r\n  " : ",");
    }
    out << "\r\n\r\n";
    out.close();
    setenv("SETUP_REGISTRY", path.c_str(), 1);
    return path;
}

void BM_RegistryRead64Records(benchmark::State& state)
{
    const std::string path = WriteRegistry();
    std::vector<BYTE> records(kRecords * 64);
    for (auto _ : state) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                            nullptr, &key, &disposition) != ERROR_SUCCESS) {
            state.SkipWithError("RegCreateKeyExA failed");
            break;
        }
        BYTE count[4];
        DWORD type = REG_NONE, size = sizeof count;
        LONG rc1 = RegQueryValueExA(key, "NumDevices", nullptr, &type, count, &size);
        DWORD read = static_cast<DWORD>(records.size());
        LONG rc2 = RegQueryValueExA(key, "PCICommonConfig", nullptr, &type, records.data(), &read);
        RegCloseKey(key);
        if (rc1 != ERROR_SUCCESS || rc2 != ERROR_SUCCESS || read != records.size() || count[0] != kRecords) {
            state.SkipWithError("the records did not read back");
            break;
        }
        benchmark::DoNotOptimize(records.data());
    }
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_RegistryRead64Records);

} // namespace
