// Relative paths below the sync folder. On disk they use '/'; in the listing, the index, the action list
// and the request blocks they use '\', and a name may hold neither separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when a file or folder name can be carried by the listing and index format: not empty, and no
// backslash (the separator), no double quote (it delimits keys), no semicolon (a key ends at the first
// one, so the server would know the file by a shorter name) and no control character (a line feed
// would split a record).
bool IsTransferableName(std::string_view name);

// Splits a backslash-separated relative path into its names. False when the path could reach outside
// the sync folder or is not a plain relative path: empty, absolute, an empty, "." or ".." name, a '/'
// or a NUL inside a name, or a name IsTransferableName refuses.
bool SplitRelativePath(std::string_view path, std::vector<std::string>& names);

// True when a relative path from the server can be carried out here: SplitRelativePath takes it, and
// it fits a request's path field. Cheap for a path of any length.
bool IsUsableRelativePath(std::string_view path);

// The same path with '/' for '\'.
std::string ToDiskPath(std::string_view relative);

// The text with each control character written as \xNN, fit for a log line.
std::string PrintableText(std::string_view text);
