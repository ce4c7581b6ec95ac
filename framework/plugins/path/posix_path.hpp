// Path texts by POSIX rules: '/' the only separator, a path absolute when it starts with '/'.
// Pure string work: nothing here looks at the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harvelo::fw::posix_path {

bool is_absolute(std::string_view path);
// Drops empty and "." parts, folds ".." into the part before it (above the root it vanishes;
// at the start of a relative path it stays), keeps one trailing '/'. "" becomes ".".
std::string normalize(std::string_view path);
// The non-empty parts joined with '/', normalized; "." when there are none.
std::string join(const std::vector<std::string>& parts);
// The absolute path that `parts` lead to, read from right to left up to the first absolute
// one and from `cwd` when none is; normalized, without a trailing '/' (except the root).
std::string resolve(std::string_view cwd, const std::vector<std::string>& parts);
// The path without its last part; "." when it has a single relative part, "/" for the root.
std::string dirname(std::string_view path);
// The last part, trailing slashes ignored; "/" for the root, "." for "". When the last part ends
// with `suffix` and is longer than it, the suffix is cut off.
std::string basename(std::string_view path, std::string_view suffix = {});
// From the last '.' of the last part to its end; "" when it has no '.' other than a leading one.
std::string extname(std::string_view path);

}  // namespace harvelo::fw::posix_path
