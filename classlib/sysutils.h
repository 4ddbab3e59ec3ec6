// Basic types, exceptions and string helpers of the class library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Root of every error the class library and the components raise. Message() is the text
// that the application's standard handler shows.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class EInvalidCast : public Exception {
public:
    EInvalidCast() : Exception("Invalid class typecast") {}
};

class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

class EComponentError : public Exception {
public:
    using Exception::Exception;
};

// Case-insensitive comparison of ASCII letters, as the old library's SameText.
bool SameText(std::string_view a, std::string_view b);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Hexadecimal with upper-case digits, padded with zeros to at least `digits`.
std::string IntToHex(std::uint64_t value, int digits);

// Checked downcast in the manner of the old `as` operator: raises EInvalidCast on a mismatch.
template <class T, class U>
T* As(U* object)
{
    if (object == nullptr)
        return nullptr;
    T* result = dynamic_cast<T*>(object);
    if (result == nullptr)
        throw EInvalidCast();
    return result;
}
