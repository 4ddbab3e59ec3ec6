// A registry value: its name, type and data, as the registry calls and the regedit export
// format both have it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sysutils.h"

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

struct RegValue {
    std::string name; // empty for the default value "@"
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};
