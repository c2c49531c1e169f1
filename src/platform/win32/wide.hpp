#pragma once
// UTF-8 <-> UTF-16 for the Windows implementations only.
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16; invalid input bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view wide);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

}  // namespace platform::win32
