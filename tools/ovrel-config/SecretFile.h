// Writing a file that holds a secret (the UUID-file key).
//
// The library's CFileUtil::WriteNewFile gives every file mode 0644; a secret
// must never be readable by others, not even for an instant, so this writer
// creates the file owner-only from the start.

#ifndef OVREL_TOOLS_OVREL_CONFIG_SECRET_FILE_H_
#define OVREL_TOOLS_OVREL_CONFIG_SECRET_FILE_H_

#include <string>

namespace ovrel_tool {

// Writes text to path with mode 0600, owned by the effective user. The text
// goes to a new temporary file in the same directory (created exclusively,
// never through a symbolic link), is synced, and then takes path's place:
// with replace, by renaming over whatever is at path (a symbolic link there
// is replaced, not followed); without, by linking it in only when nothing is
// at path. The directory is synced afterwards. True when path now holds
// exactly text; false with the reason in problem, path unchanged and the
// temporary file removed.
bool WriteSecretFile(const std::string& path, const std::string& text, bool replace,
                     std::string& problem);

}  // namespace ovrel_tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_SECRET_FILE_H_
