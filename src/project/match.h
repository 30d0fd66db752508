#pragma once

#include <string_view>

// Exclusion patterns of the upload archive. Paths are relative to the project folder, joined by
// the system's separator ("/", a backslash on Windows), "." for the folder itself. In a pattern
// the other system's separator is read as this one's, so manifests work on both.
namespace qv::project {

/// The separator of relative paths in the walk and in patterns on this system.
extern const char kPathSeparator;

/// True when `pattern` excludes `path`:
///  - an empty pattern matches nothing; one trailing space, then a leading "!" (negation),
///    then one trailing "/" are dropped;
///  - a pattern holding "**" is decided by EvalDblAsterisk on the whole path alone;
///  - otherwise it matches when it globs any ancestor folder of the path (negation does not
///    apply to this), or else when it globs the base name (the whole path, if the pattern
///    holds a "/"), inverted for a negated pattern.
/// Malformed globs match nothing; Match never fails.
bool Match(std::string_view pattern, std::string_view path, char separator = kPathSeparator);

/// True when `pattern` globs one of `path`'s ancestor folders ("a/b" and "a" for "a/b/c").
bool MatchFolder(std::string_view pattern, std::string_view path, char separator = kPathSeparator);

/// The literal "**" test: "**rest" means the path ends with rest, "head**" that it begins
/// with head, and "a**b**c" that a begins it, b follows somewhere and c (less one leading "/")
/// ends what is left. "*", "?" and "[" are plain characters here.
bool EvalDblAsterisk(std::string_view pattern, std::string_view path,
                     char separator = kPathSeparator);

namespace internal {

/// Whole-text glob: "*" is any run without the separator, "?" one character other than the
/// separator, "[...]" and "[^...]" classes of characters and ranges. No escapes. Returns
/// false for a malformed pattern (an open class, an empty class, a misplaced "-").
bool Glob(std::string_view pattern, std::string_view name, char separator = kPathSeparator);

}  // namespace internal

}  // namespace qv::project
