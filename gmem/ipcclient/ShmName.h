// ShmName.h -- how a segment name becomes a POSIX shared-memory object name.
//
// The mapping is deterministic, so every process agrees on it, and safe: the
// object name is always "/" followed by one path component of at most 255
// characters drawn from [A-Za-z0-9._%#-], whatever the segment name holds
// (slashes, dots, control characters, up to 1000 characters).
//
//  - ASCII letters are upper-cased first, so "abc" and "ABC" name the same
//    object (the registry compares names without regard to case as well).
//  - Short names stay readable: "/vyr_gmem." followed by the upper-cased name
//    with every byte outside [A-Z0-9_-] written as %XX (two upper-case hex
//    digits). DecodeObjectName reverses this.
//  - A name whose readable form would exceed 255 characters becomes
//    "/vyr_gmem#" followed by the SHA-256 of the upper-cased name in hex; the
//    two prefixes differ, so the forms never collide with each other.
//
// Used by the client library and by vyr-gmem (to find existing segments).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::ipc {

inline constexpr std::string_view kReadablePrefix = "vyr_gmem.";
inline constexpr std::string_view kHashedPrefix = "vyr_gmem#";

// The object name for a segment name, with its leading slash.
std::string ShmObjectName(std::string_view segmentName);

// The upper-cased segment name behind an object name (with or without the
// leading slash) of the readable form; nullopt for the hashed form and for
// names this mapping does not produce.
std::optional<std::string> DecodeObjectName(std::string_view objectName);

// SHA-256 of bytes, for the hashed form.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

}  // namespace vyr::ipc
