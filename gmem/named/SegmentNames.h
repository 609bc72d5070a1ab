// SegmentNames.h -- segment names as vyr-gmem and the Python module print
// them and accept them back.
//
// A listing shows every object under the segment prefix on one line: the
// segment's name (upper-cased, as the object name holds it) with \\, \n, \t
// and \xHH for a backslash, control bytes and bytes that are not UTF-8; a
// long name (hashed object name) as "#" and its hash; a file under the prefix
// that no segment name maps to as its /dev/shm path. Every printed form is
// accepted back wherever a name is looked up.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace vyr::named {

// Where the system keeps POSIX shared-memory objects.
inline const std::string kShmDir = "/dev/shm/";

// One line, valid UTF-8: a backslash becomes \\, a control byte or a byte
// that is not part of a UTF-8 character \n, \t or \xHH.
std::string Escape(const std::string& s);
// The reverse of Escape; nullopt when the text holds no valid escape.
std::optional<std::string> Unescape(const std::string& s);

// Whether a /dev/shm entry lies under one of the segment prefixes.
bool UnderPrefix(const std::string& entry);

// The name a listing prints for a /dev/shm entry under the prefix.
std::string ListedName(const std::string& entry);

// The object (with its leading slash) a name given to read or destroy stands
// for: the name itself; else, as a listing prints names, its unescaped form,
// "#<hash>" or a path. The first form that exists wins; none: the name's own.
std::string ResolveObject(const std::string& name);
// The same, with the status (lstat) of the object found, when one was.
std::string ResolveObject(const std::string& name, std::optional<struct stat>& found);

}  // namespace vyr::named
